#pragma once

// Switches of the product derived from several sources: the configuration, the
// client named in the analytics global properties, the active experiment's flags
// and the feature table.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "analytics_event/analytics_event.h"
#include "defaults/experiment.h"
#include "global_config/global_config.h"

namespace quorent::global_config {

using analytics_event::JsonMap;

// Whether a named feature is on for a configuration (its generation and the
// embedded feature table).
bool is_feature_enabled(const GlobalConfig& config, std::string_view name);

// Where the decisions look. `process()` is the real process; tests give tables.
struct DecisionSources {
  std::function<bool(const GlobalConfig&, std::string_view)> feature_enabled;
  // A flag of the cached experiment configuration.
  std::function<std::optional<defaults::Parameter>(std::string_view)> flag;
  // The experiment configuration, reloaded while it is a fallback.
  std::function<std::shared_ptr<const defaults::Configuration>()> experiment;
  // A feature of the shared configuration, evaluated under its read lock.
  std::function<bool(std::string_view)> shared_feature_enabled;
  // The analytics global properties "client" and "clientIsUltimate".
  std::function<JsonMap()> client_properties;

  static const DecisionSources& process();
};

// Nothing when the key is absent; the text when it holds a JSON string; the type
// error ("invalid type: ..., expected a string") for any other value.
tl::expected<std::optional<std::string>, std::string> read_property_value(const JsonMap& properties,
                                                                          std::string_view key);

// The flag as a boolean; nothing when absent or not a JSON boolean.
std::optional<bool> read_property_flag(std::string_view name,
                                       const DecisionSources& sources = DecisionSources::process());

bool is_inline_suggestions_mode_enabled(const GlobalConfig& config, const DecisionSources& sources);

// Whether snippet suggestions are enabled by the installation's generation. Touches
// the shared configuration: never call it while loading it.
bool snippet_flags(const DecisionSources& sources = DecisionSources::process());

}  // namespace quorent::global_config
