#include "global_config/global_config.h"

#include <fmt/format.h>

#include "global_config/config_schema.h"
#include "json/record.h"

namespace quorent::global_config {

static_assert(json::detail::field_count<GlobalConfig> == kGlobalConfigKeyCount);

std::string_view GitUser::name() const {
  return json::GitUserCodec::names[static_cast<std::size_t>(source)];
}

std::string_view name(BetaEnabled value) { return json::enum_name(value); }
std::string_view name(LocalEnabled value) { return json::enum_name(value); }
std::string_view name(HostedDeepCompletions value) { return json::enum_name(value); }
std::string_view name(SemanticStatus value) { return json::enum_name(value); }
std::string_view name(ModelType value) { return json::enum_name(value); }
std::string_view name(DeepCompletionsWorkMode value) { return json::enum_name(value); }
std::string_view name(LocalModelSize value) { return json::enum_name(value); }

std::optional<std::size_t> global_config_field_index(std::string_view key) {
  return json::field_index<GlobalConfig>(key);
}

std::string_view GlobalConfigError::text() const {
  struct Texts {
    std::string_view operator()(const Serialization&) const { return "Serialization error"; }
    std::string_view operator()(const Fs&) const { return "File system error"; }
    std::string_view operator()(const NoConfigDir&) const { return "No configuration directory found"; }
    std::string_view operator()(const CouldNotWriteConfig&) const {
      return "could not write default configuration, try to restart the process";
    }
  };
  return std::visit(Texts{}, value_);
}

std::string GlobalConfigError::debug() const {
  struct Debug {
    std::string operator()(const Serialization& s) const { return fmt::format("Serialization({})", s.error.debug()); }
    std::string operator()(const Fs& f) const { return fmt::format("Fs({})", f.error.diagnostic()); }
    std::string operator()(const NoConfigDir&) const { return "NoConfigDir"; }
    std::string operator()(const CouldNotWriteConfig&) const { return "CouldNotWriteConfig"; }
  };
  return std::visit(Debug{}, value_);
}

const mock_fs::FsError* GlobalConfigError::fs_error() const {
  const auto* fs = std::get_if<Fs>(&value_);
  return fs != nullptr ? &fs->error : nullptr;
}

std::ostream& operator<<(std::ostream& out, const GlobalConfigError& error) { return out << error.debug(); }

tl::expected<GlobalConfig, JsonReadError> global_config_from_str(std::string_view text) {
  // The record nests four levels at most; an unknown key's value is checked for
  // its syntax iteratively, so its nesting costs no stack and is not limited
  // here (the file's parse into a value limits it where it matters). It is kept
  // when it reads within the value reader's own limit, else dropped.
  return json::from_text<GlobalConfig>(text, json::TextReader::SkipDepth::Free);
}

tl::expected<GlobalConfig, JsonReadError> global_config_from_value(const nlohmann::ordered_json& value) {
  return json::from_value<GlobalConfig>(value);
}

tl::expected<std::string, GlobalConfigError> global_config_to_pretty_json(const GlobalConfig& config) {
  // Writing into memory cannot fail; the error result stays for the callers
  // that map it.
  return json::to_pretty_text(config);
}

}  // namespace quorent::global_config
