/*
 * Specializations that tell the generic JSON readers and writers of the json namespace how each
 * configuration type is spelled. Enums map to a table of names with an optional fallback index.
 * GitUser goes through a codec of its own, written as a one-member object whose key is the source
 * and whose value is the hash. Each record lists its fields as name, member pointer, presence and
 * an optional hook, and names the member that holds unknown keys. CodecFor entries route GitUser
 * and the mask list to their codecs.
 */
#pragma once

// How the configuration record and its members map to JSON, for the generic
// readers and writers of base/json.

#include <array>
#include <optional>
#include <string_view>
#include <tuple>

#include "global_config/config_members.h"
#include "global_config/global_config.h"
#include "json/record.h"

namespace quorent::json {

template <>
struct EnumSchema<global_config::BetaEnabled> {
  static constexpr std::array<std::string_view, 2> names{"Yes", "No"};
  // When set, the fallback is an index into names: 1 here is "No". The other schemas point at
  // "Unset", "Disabled", "Suppressed" and "Local", and DeepCompletionsWorkMode and LocalModelSize
  // have none.
  static constexpr std::optional<std::size_t> fallback = 1;
};
template <>
struct EnumSchema<global_config::LocalEnabled> {
  // The order differs from BetaEnabled's, where "Yes" comes first, so index 0 means "No" here and
  // "Yes" there.
  static constexpr std::array<std::string_view, 3> names{"No", "Yes", "Unset"};
  static constexpr std::optional<std::size_t> fallback = 2;
};
template <>
struct EnumSchema<global_config::HostedDeepCompletions> {
  static constexpr std::array<std::string_view, 3> names{"Enabled", "ForWhitelistOnly", "Disabled"};
  static constexpr std::optional<std::size_t> fallback = 2;
};
template <>
struct EnumSchema<global_config::SemanticStatus> {
  static constexpr std::array<std::string_view, 3> names{"Enabled", "Unspecified", "Suppressed"};
  static constexpr std::optional<std::size_t> fallback = 2;
};
template <>
struct EnumSchema<global_config::ModelType> {
  static constexpr std::array<std::string_view, 2> names{"Cloud", "Local"};
  static constexpr std::optional<std::size_t> fallback = 1;
};
template <>
struct EnumSchema<global_config::DeepCompletionsWorkMode> {
  static constexpr std::array<std::string_view, 3> names{"CloudOnly", "LocalOnly", "Hybrid"};
  static constexpr std::optional<std::size_t> fallback = std::nullopt;
};
template <>
struct EnumSchema<global_config::LocalModelSize> {
  static constexpr std::array<std::string_view, 3> names{"XSmall", "Small", "Medium"};
  static constexpr std::optional<std::size_t> fallback = std::nullopt;
};

// GitUser's variants carry the e-mail hash: only {"name": "hash"} reads, and
// that is also how it is written.
struct GitUserCodec {
  // Indexed by GitUser::Source in both directions. take casts the read index to Source and write
  // casts Source back to an index. So the enumerators must stay four, in this order, or write
  // would index past the array.
  static constexpr std::array<std::string_view, 4> names{"dgc", "dcgdc", "egc", "ulegc"};
  template <class Source>
  static Result<void> read(Source& source, global_config::GitUser& out) {
    // read_variant stores the variant's string payload through the pointer into out.hash and
    // returns the matched name's index. For {"egc": "<hash>"} that index is 2, and take turns it
    // into the third Source enumerator.
    return take(read_variant(source, VariantSpec{names, std::nullopt}, &out.hash), out);
  }
  // The same spec read from a TextReader instead of a generic source.
  static Result<void> read_checked(TextReader& r, global_config::GitUser& out) {
    return take(read_variant_checked(r, VariantSpec{names, std::nullopt}, &out.hash), out);
  }
  // The exact inverse of read: source 1 with hash "h" gives {"dcgdc": "h"}.
  static void write(JsonWriter& w, const global_config::GitUser& v) {
    w.begin_object();
    w.key(names[static_cast<std::size_t>(v.source)]);
    w.string(v.hash);
    w.end_object();
  }

 private:
  // On an error, out.source is left as it was and the error is passed on unchanged. Otherwise the
  // index becomes the source and the result is empty.
  static Result<void> take(const Result<std::size_t>& index, global_config::GitUser& out) {
    if (!index) return tl::unexpected(index.error());
    out.source = static_cast<global_config::GitUser::Source>(*index);
    return {};
  }
};
// Makes every GitUser member, such as GlobalConfig::gusr, use GitUserCodec without naming it at
// the field.
template <>
struct CodecFor<global_config::GitUser> {
  using type = GitUserCodec;
};

template <>
struct RecordSchema<global_config::OnboardingConfig> {
  using R = global_config::OnboardingConfig;
  static constexpr std::string_view name = "OnboardingConfig";
  // The member that keeps keys outside the field list below.
  static constexpr auto unknown_members = &R::unknown_members;
  // Only model_type is marked Optional. skipped_login and completed take field's presence when
  // none is given.
  static constexpr auto fields = std::make_tuple(field("model_type", &R::model_type, Presence::Optional),
                                                 field("skipped_login", &R::skipped_login),
                                                 field("completed", &R::completed));
};

template <>
struct RecordSchema<global_config::InlineSuggestionsModeClients> {
  using R = global_config::InlineSuggestionsModeClients;
  static constexpr std::string_view name = "InlineSuggestionsModeClients";
  static constexpr auto unknown_members = &R::unknown_members;
  static constexpr auto fields = std::make_tuple(field("clients", &R::clients));
};

template <>
struct RecordSchema<global_config::FileExclusionMask> {
  using R = global_config::FileExclusionMask;
  static constexpr std::string_view name = "FileExclusionMask";
  static constexpr auto unknown_members = &R::unknown_members;
  // The keys are written in this order.
  static constexpr auto fields =
      std::make_tuple(field("raw_input", &R::raw_input), field("raw_extension", &R::raw_extension),
                      field("lower_case_extension", &R::lower_case_extension), field("glob_string", &R::glob_string));
};

// Lets ExclusionContainer::masks read and write as a sequence of FileExclusionMask records.
template <>
struct CodecFor<global_config::FileExclusionMasks> {
  using type = SeqCodec<RecordCodec<global_config::FileExclusionMask>>;
};

template <>
struct RecordSchema<global_config::ExclusionContainer> {
  using R = global_config::ExclusionContainer;
  static constexpr std::string_view name = "ExclusionContainer";
  static constexpr auto unknown_members = &R::unknown_members;
  static constexpr auto fields = std::make_tuple(field("masks", &R::masks));
};

template <>
struct RecordSchema<global_config::GlobalConfig> {
  using R = global_config::GlobalConfig;
  static constexpr std::string_view name = "GlobalConfig";
  static constexpr auto unknown_members = &R::unknown_members;
  // Every key but three has a default (nothing, or for creation_time the time
  // of reading), so a short array form only fails before version, gusr and
  // exclude_file_masks.
  static constexpr Presence D = Presence::Defaulted;
  // There are 47 entries, the same as kGlobalConfigKeyCount, in the key order used for writing and
  // for the array form, so moving one changes the file's layout. The unary plus turns the
  // captureless lambda for creation_time into a plain function pointer that stamps the current
  // time. The kUsize parameter bounds override_beams and override_context_length to the machine
  // word noted on those members.
  static constexpr auto fields = std::make_tuple(
      field("version", &R::version, Presence::Optional),
      field("hide_promotional_message", &R::hide_promotional_message, D),
      field("beta_enabled", &R::beta_enabled, D),
      field("ignore_all_lsp", &R::ignore_all_lsp, D),
      field("creation_time", &R::creation_time, D, +[](R& r) { r.creation_time = DateTime::now(); }),
      field("guuid", &R::guuid, D),
      field("semantic_status", &R::semantic_status, D),
      field("enable_telemetry", &R::enable_telemetry, D),
      field("user_understands_that_enabling_quorent_cloud_sends_code_to_quorent_servers",
            &R::user_understands_that_enabling_quorent_cloud_sends_code_to_quorent_servers, D),
      field("deep_completions_work_mode", &R::deep_completions_work_mode, D),
      field("hosted_deep_completions_enabled", &R::hosted_deep_completions_enabled, D),
      field("quorent_cloud_host", &R::quorent_cloud_host, D),
      field("quorent_cloud_certificate_domain", &R::quorent_cloud_certificate_domain, D),
      field("quorent_cloud_port", &R::quorent_cloud_port, D),
      field("cloud_whitelist", &R::cloud_whitelist, D),
      field("num_of_suggestions", &R::num_of_suggestions, D),
      field("line_suggestions", &R::line_suggestions, D),
      field("rlhf", &R::rlhf, D),
      field("omit_prefix_suggestions", &R::omit_prefix_suggestions, D),
      // A secret: a value of the wrong kind is never shown in the message.
      field_with<OptionalCodec<SecretStringCodec>>("api_key", &R::api_key, D),
      field("api_base_url", &R::api_base_url, D),
      field("binary_update_interval_seconds", &R::binary_update_interval_seconds, D),
      field("local_enabled", &R::local_enabled, D),
      field("disable_local_when_using_battery", &R::disable_local_when_using_battery, D),
      field("hide_deep_information_message", &R::hide_deep_information_message, D),
      field("enable_power_saving_mode", &R::enable_power_saving_mode, D),
      field("rate_limit_interval_seconds", &R::rate_limit_interval_seconds, D),
      field("rate_limit_amount", &R::rate_limit_amount, D),
      field("generation", &R::generation, D),
      field("local_model_size", &R::local_model_size, D),
      field("model_hash_override", &R::model_hash_override, D),
      field("local_indexing", &R::local_indexing, D),
      field("heartbeat_interval_seconds", &R::heartbeat_interval_seconds, D),
      field_with<OptionalCodec<UnsignedCodec<std::uint64_t, kUsize>>>("override_beams", &R::override_beams, D),
      field_with<OptionalCodec<UnsignedCodec<std::uint64_t, kUsize>>>("override_context_length",
                                                                      &R::override_context_length, D),
      field("onboarding", &R::onboarding, D),
      field("has_git_repos", &R::has_git_repos, D),
      field("gusr", &R::gusr, Presence::Optional),
      field("exclude_file_masks", &R::exclude_file_masks, Presence::Optional),
      field("inline_suggestions_mode", &R::inline_suggestions_mode, D),
      field("use_specialized_model_if_available", &R::use_specialized_model_if_available, D),
      field("snippets_enabled_v2", &R::snippets_enabled_v2, D),
      field("inline_suggestions_mode_clients", &R::inline_suggestions_mode_clients, D),
      field("quorent_hub_port", &R::quorent_hub_port, D),
      field("manually_selected_model", &R::manually_selected_model, D),
      field("hybrid_rendering_mode", &R::hybrid_rendering_mode, D),
      field("force_local_hub", &R::force_local_hub, D));
};

}  // namespace quorent::json
