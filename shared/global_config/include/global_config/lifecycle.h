#pragma once

// The steps the load hands to the parts of the component that live beside it:
// the file watcher, the analytics observer and the inline-suggestions decision.
// Each has one definition in the component (src/lifecycle_steps.cpp until the
// real one lands); the load calls them at its fixed places.

#include "global_config/global_config.h"
#include "global_config/state.h"

namespace quorent::global_config {

// Step after the state is published: watches the configuration file and starts
// the thread that re-reads it. Failures are logged; only a thread that cannot be
// started is fatal. Placeholder: does nothing.
void watch_config_file(const SharedGlobalConfig& state);

// Always the load's last step, on every path: registers the "Global Config"
// analytics observer. Placeholder: does nothing.
void register_global_config_observer();

// Whether inline-suggestions mode is on for a record being migrated (the client
// from the analytics global properties, the experiment flags, the feature
// table). Must not touch GLOBAL_CONFIG. Placeholder: false, so the migration
// never sets snippets_enabled_v2 until the real decision exists.
bool is_inline_suggestions_mode_enabled(const GlobalConfig& config);

}  // namespace quorent::global_config
