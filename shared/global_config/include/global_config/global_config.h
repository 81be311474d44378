#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "global_config/config_members.h"
#include "json/date_time.h"
#include "json/error.h"
#include "json/string_map.h"
#include "mock_fs/fs_error.h"

namespace quorent::global_config {

using json::DateTime;
using json::JsonReadError;

// The product's shared configuration, the content of "quorent_config.json".
// Fields are in key order (the order of writing and of the array form); the
// JSON key is the field's name. Every field but creation_time and
// force_local_hub may be absent.
struct GlobalConfig {
  std::optional<std::string> version;
  std::optional<bool> hide_promotional_message;
  std::optional<BetaEnabled> beta_enabled;
  std::optional<bool> ignore_all_lsp;
  DateTime creation_time;
  std::optional<std::string> guuid;
  std::optional<json::StringMap<SemanticStatus>> semantic_status;
  std::optional<bool> enable_telemetry;
  std::optional<bool> user_understands_that_enabling_quorent_cloud_sends_code_to_quorent_servers;
  std::optional<DeepCompletionsWorkMode> deep_completions_work_mode;
  std::optional<HostedDeepCompletions> hosted_deep_completions_enabled;
  std::optional<std::string> quorent_cloud_host;
  std::optional<std::string> quorent_cloud_certificate_domain;
  std::optional<std::uint16_t> quorent_cloud_port;
  std::optional<json::StringList> cloud_whitelist;
  std::optional<std::uint32_t> num_of_suggestions;
  std::optional<bool> line_suggestions;
  std::optional<bool> rlhf;
  std::optional<bool> omit_prefix_suggestions;
  std::optional<std::string> api_key;
  std::optional<std::string> api_base_url;
  std::optional<std::uint64_t> binary_update_interval_seconds;
  std::optional<LocalEnabled> local_enabled;
  std::optional<bool> disable_local_when_using_battery;
  std::optional<bool> hide_deep_information_message;
  std::optional<bool> enable_power_saving_mode;
  std::optional<std::uint32_t> rate_limit_interval_seconds;
  std::optional<std::uint32_t> rate_limit_amount;
  std::optional<std::uint64_t> generation;
  std::optional<LocalModelSize> local_model_size;
  std::optional<std::string> model_hash_override;
  std::optional<bool> local_indexing;
  std::optional<std::uint64_t> heartbeat_interval_seconds;
  std::optional<std::uint64_t> override_beams;           // machine word ("usize")
  std::optional<std::uint64_t> override_context_length;  // machine word ("usize")
  std::optional<OnboardingConfig> onboarding;
  std::optional<bool> has_git_repos;
  std::optional<GitUser> gusr;
  std::optional<ExclusionContainer> exclude_file_masks;
  std::optional<bool> inline_suggestions_mode;
  std::optional<bool> use_specialized_model_if_available;
  std::optional<bool> snippets_enabled_v2;
  std::optional<InlineSuggestionsModeClients> inline_suggestions_mode_clients;
  std::optional<std::uint16_t> quorent_hub_port;
  std::optional<std::string> manually_selected_model;
  std::optional<bool> hybrid_rendering_mode;
  bool force_local_hub = false;
  // Keys a newer product added, at this level and not inside the members:
  // written back where they stood among the known keys.
  json::UnknownMembers unknown_members{};

  friend bool operator==(const GlobalConfig&, const GlobalConfig&) = default;
};

inline constexpr std::size_t kGlobalConfigKeyCount = 47;

// The field a key names (exact bytes, after unescaping), or nothing.
std::optional<std::size_t> global_config_field_index(std::string_view key);

class GlobalConfigError {
 public:
  struct Serialization {
    JsonReadError error;
    friend bool operator==(const Serialization&, const Serialization&) = default;
  };
  struct Fs {
    mock_fs::FsError error;
    // Same kind and same diagnostic rendering.
    friend bool operator==(const Fs& a, const Fs& b) {
      return a.error.kind() == b.error.kind() && a.error.diagnostic() == b.error.diagnostic();
    }
  };
  struct NoConfigDir {
    friend bool operator==(const NoConfigDir&, const NoConfigDir&) = default;
  };
  struct CouldNotWriteConfig {
    friend bool operator==(const CouldNotWriteConfig&, const CouldNotWriteConfig&) = default;
  };
  using Variant = std::variant<Serialization, Fs, NoConfigDir, CouldNotWriteConfig>;

  GlobalConfigError(Variant value) : value_(std::move(value)) {}  // NOLINT: implicit by design

  const Variant& value() const { return value_; }
  // The variant's own text, never its payload.
  std::string_view text() const;
  // The file layer's error of an `Fs` error, else nothing.
  const mock_fs::FsError* fs_error() const;
  // The variant's name with its payload's debug form in parentheses.
  std::string debug() const;

  friend bool operator==(const GlobalConfigError&, const GlobalConfigError&) = default;

 private:
  Variant value_;
};

std::ostream& operator<<(std::ostream& out, const GlobalConfigError& error);

// Reads the record from JSON text in one pass; errors carry line and column.
tl::expected<GlobalConfig, JsonReadError> global_config_from_str(std::string_view text);
// Reads the record from a parsed value; errors carry no position.
tl::expected<GlobalConfig, JsonReadError> global_config_from_value(const nlohmann::ordered_json& value);
// The file's text: two-space indentation, every key in order, no final line feed.
tl::expected<std::string, GlobalConfigError> global_config_to_pretty_json(const GlobalConfig& config);

}  // namespace quorent::global_config
