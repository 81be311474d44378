/*
 * Binds the table-driven decisions to the running process through one DecisionSources. It supplies
 * feature checks against the built-in feature table, experiment flags and configuration from the
 * defaults module, a feature check on the live global configuration, and client properties from
 * analytics globals. The one-argument inline-suggestions check passes these sources on.
 */
#include "analytics_event/registry.h"
#include "global_config/decisions.h"
#include "global_config/lifecycle.h"
#include "global_config/state.h"

// The decisions as the process makes them: kept apart from the decisions
// themselves, which tests drive with tables.

namespace quorent::global_config {

const DecisionSources& DecisionSources::process() {
  // Built once on first call and never deleted, so the returned reference never dangles.
  static const auto* sources = new DecisionSources{
      [](const GlobalConfig& config, std::string_view name) { return is_feature_enabled(config, name); },
      [](std::string_view name) { return defaults::experiment_flag(name); },
      [] { return defaults::current_experiment_config(); },
      [](std::string_view name) {
        return with_global_config([&](const GlobalConfig& config) { return is_feature_enabled(config, name); });
      },
      [] {
        JsonMap found = JsonMap::object();
        for (const char* key : {"client", "clientIsUltimate"}) {
          if (auto value = analytics_event::global_property(key)) found[key] = std::move(*value);
        }
        return found;
      },
  };
  return *sources;
}

bool is_inline_suggestions_mode_enabled(const GlobalConfig& config) {
  return is_inline_suggestions_mode_enabled(config, DecisionSources::process());
}

}  // namespace quorent::global_config
