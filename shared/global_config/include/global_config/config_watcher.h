#pragma once

// The thread that keeps the shared record in step with the configuration file that
// the product's other processes rewrite: on an event naming the file it re-reads
// it, then swaps the new record in under the state's write lock. A read that fails
// (a save caught half-written, a broken file, a deleted file) keeps the record in
// force; the next event reads again.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "global_config/state.h"
#include "platform/file_watch.h"

namespace quorent::global_config {

inline constexpr std::string_view kWatcherThreadName = "Global Config Upon Modification";
inline constexpr std::chrono::milliseconds kWatchDebounce{100};

// Equal when the components match one by one: '/' and '\' both separate, repeated
// separators and "." components are ignored, names compare exactly.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

// The watcher's events that call for a re-read (those naming the file, and lost
// events), waiting for the thread. One slot, not a queue: events that come while a
// re-read is pending fold into it, so a peer that saves or deletes the file at any
// rate costs a bounded amount of memory and at most one re-read per pause.
class ConfigEvents {
 public:
  explicit ConfigEvents(std::filesystem::path config_path) : config_path_(std::move(config_path)) {}

  // The watcher's handler; the slot closes when the last copy goes.
  static platform::FileWatchHandler sender(std::shared_ptr<ConfigEvents> events);

  // Keeps the first event since the last `take` or `clear`; drops events for other files.
  void offer(platform::FileWatchEvent event);
  // Waits for a pending event; nothing once the sender is gone and nothing is pending.
  std::optional<platform::FileWatchEvent> take();
  // Forgets what is pending: a read that starts now covers it.
  void clear();

 private:
  void close();

  const std::filesystem::path config_path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<platform::FileWatchEvent> pending_;
  bool closed_ = false;
};

// The thread body: returns when the watcher is gone. The watcher is shared only
// with `recheck_config_folder`, which never keeps it.
void watch_config_directory(std::shared_ptr<ConfigEvents> events, std::shared_ptr<platform::FileWatcher> watcher,
                            SharedGlobalConfig state);

// Looks, with one `stat`, whether the configuration file's folder path still leads to
// the folder watched, and has the watcher follow the path when it does not. Called by
// every monitor pass: a folder above the configuration location moved away or
// replaced is something inotify does not report. When the watch could not be set up
// (inotify limits used up by other processes, the folder away), tries again; once it
// is made, the file is read at once, for the saves made in between.
void recheck_config_folder();

}  // namespace quorent::global_config
