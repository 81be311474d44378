#pragma once

// The steps the load takes through the parts of the component that live beside
// it: the file watcher, the analytics observer and the inline-suggestions
// decision. The load calls them at fixed places of its order.

#include "global_config/global_config.h"
#include "global_config/state.h"

namespace quorent::global_config {

// After the state is published: watches the configuration file through its folder,
// whatever stands at the file's name, and starts the thread "Global Config Upon
// Modification", which re-reads the file into the state whenever an event names it.
// `settled_on` is the stamp of the file the load's record rests on, if any; once the
// watch is set up, the file is read into the state at once, before the thread starts,
// unless that file is still the one at the path, unchanged: a save made while the
// load ran is the record before anything reads it.
// A watch that cannot be set up is logged once and tried again by
// `recheck_config_folder`; only a thread that cannot be started is fatal.
void watch_config_file(const SharedGlobalConfig& state, const std::optional<mock_fs::FileStamp>& settled_on);

// Registers the "Global Config" analytics observer. Always the load's last step,
// on every path: the observer's properties read the shared configuration, which
// must not be touched on the loading thread while the load runs.
void register_global_config_observer();

// Whether inline-suggestions mode is on for `config`, from the client in the
// analytics global properties, the experiment flags and the feature table. Used
// by the migration of a record being loaded, so it never touches GLOBAL_CONFIG.
bool is_inline_suggestions_mode_enabled(const GlobalConfig& config);

}  // namespace quorent::global_config
