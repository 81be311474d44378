/*
 * Makes feature decisions from a GlobalConfig plus what a DecisionSources supplies, so tests can
 * pass tables where the process passes live lookups. Client properties, flags, the experiment and
 * feature checks are all read through the sources.
 */
#include "global_config/decisions.h"

#include "json/text_forms.h"

namespace quorent::global_config {

namespace {

std::optional<bool> as_bool(const std::optional<defaults::Parameter>& flag) {
  // A missing flag and a flag whose value is not a boolean both read as no answer.
  if (!flag || !flag->value.is_boolean()) return std::nullopt;
  return flag->value.get<bool>();
}

}  // namespace

tl::expected<std::optional<std::string>, std::string> read_property_value(const JsonMap& properties,
                                                                          std::string_view key) {
  auto it = properties.find(key);
  // An absent key is success with no value; only a present non-string value is an error.
  if (it == properties.end()) return std::optional<std::string>();
  if (!it->is_string()) return tl::unexpected(json::invalid_type(json::Unexpected::of(*it), "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

std::optional<bool> read_property_flag(std::string_view name, const DecisionSources& sources) {
  return as_bool(sources.flag(name));
}

bool is_inline_suggestions_mode_enabled(const GlobalConfig& config, const DecisionSources& sources) {
  // The client is read first, whatever the configuration holds.
  std::optional<std::string> client;
  {
    const JsonMap properties = sources.client_properties();
    if (auto value = read_property_value(properties, "client"); value) client = std::move(*value);
    auto ultimate = properties.find("clientIsUltimate");
    // A boolean clientIsUltimate, true or false alike, replaces any client read above with
    // intellij.
    if (ultimate != properties.end() && ultimate->is_boolean()) client = "intellij";
  }
  // The order of precedence is the explicit mode, then the client list (on when non-empty), then
  // the general flag, then the client's own flag, then true without a client, then features. For
  // example, client vscode with nothing else set ends at the feature
  // inline_suggestions_mode.vscode.
  if (config.inline_suggestions_mode) return *config.inline_suggestions_mode;
  if (config.inline_suggestions_mode_clients) return !config.inline_suggestions_mode_clients->clients.empty();
  std::optional<bool> flag = read_property_flag("inline_suggestions_mode_enabled", sources);
  if (!flag && client) flag = read_property_flag("inline_suggestions_mode_enabled." + *client, sources);
  if (flag) return *flag;
  if (!client) return true;
  if (sources.feature_enabled(config, "inline_suggestions_feature_mode")) return true;
  return sources.feature_enabled(config, "inline_suggestions_mode." + *client);
}

bool snippet_flags(const DecisionSources& sources) {
  std::shared_ptr<const defaults::Configuration> experiment = sources.experiment();
  if (!experiment || !experiment->is_settled()) return false;
  auto override_flag = experiment->flags.find("snippet_suggestions_is_enabled_by_generation_remote_override");
  // Only an explicit false override disables snippets; true or a non-boolean value falls through
  // to the shared feature check.
  if (override_flag != experiment->flags.end() && override_flag->second.value.is_boolean() &&
      !override_flag->second.value.get<bool>()) {
    return false;
  }
  return sources.shared_feature_enabled("snippet_suggestions_is_enabled_by_generation");
}

}  // namespace quorent::global_config
