#pragma once

// The thread that keeps the shared record in step with the configuration file that
// the product's other processes rewrite: on every event naming the file it
// re-reads it under the state's write lock. A read that fails (a save caught
// half-written, a broken file, a deleted file) keeps the record in force; the next
// event reads again.

#include <chrono>
#include <filesystem>
#include <string_view>

#include "global_config/state.h"
#include "platform/file_watch.h"

namespace quorent::global_config {

inline constexpr std::string_view kWatcherThreadName = "Global Config Upon Modification";
inline constexpr std::chrono::milliseconds kWatchDebounce{100};

// Equal when the components match one by one: '/' and '\' both separate, repeated
// separators and "." components are ignored, names compare exactly.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

// The thread body: returns when the watcher's channel closes.
void watch_config_directory(platform::FileWatchReceiver receiver, platform::FileWatcher watcher,
                            std::filesystem::path config_path, SharedGlobalConfig state);

}  // namespace quorent::global_config
