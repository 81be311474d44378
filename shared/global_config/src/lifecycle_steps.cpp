#include "global_config/lifecycle.h"

// Placeholders for the steps that the watcher, the decisions and the observer
// provide; each is replaced by its real definition.

namespace quorent::global_config {

void watch_config_file(const SharedGlobalConfig&) {}

void register_global_config_observer() {}

bool is_inline_suggestions_mode_enabled(const GlobalConfig&) { return false; }

}  // namespace quorent::global_config
