#pragma once

// Per-process memory of the monitoring files: since when a process is watched and how
// long ago it last touched its file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "watchdog_server/util.h"

namespace quorent::watchdog_server {

// Both times are on the monotonic clock: a grace period or the age of a vanished
// file must not jump when the wall clock is set.
struct WatchedFile {
  std::chrono::steady_clock::time_point last_seen;
  std::chrono::steady_clock::time_point watched_since;
};

// The age of a monitoring file, or Never when its path is not watched. Ages are never
// negative: a file time in the future counts as just touched.
class LastSeen {
 public:
  static LastSeen never() { return LastSeen(); }
  static LastSeen before(std::chrono::nanoseconds age) { return LastSeen(age); }

  bool is_never() const { return !age_.has_value(); }
  // The age; zero for Never.
  std::chrono::nanoseconds age() const { return age_.value_or(std::chrono::nanoseconds(0)); }
  // Whole seconds of the age, truncated towards zero; nothing for Never.
  std::optional<std::int64_t> whole_seconds() const;
  // Never | Before(Duration { secs: S, nanos: N })
  std::string debug_form() const;

  friend bool operator==(const LastSeen&, const LastSeen&) = default;

 private:
  LastSeen() = default;
  explicit LastSeen(std::chrono::nanoseconds age) : age_(age) {}
  std::optional<std::chrono::nanoseconds> age_;
};

// The monotonic clock that watch and last-seen times are taken from. Tests replace
// it to move time without waiting.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
MonotonicClock steady_clock_now();

// A file's modification time, or why it could not be read.
using ModifiedTime = tl::expected<std::chrono::system_clock::time_point, std::error_code>;

class FilesWatcher {
 public:
  // What one sighting of a file learns (see watch_and_see).
  struct Sighting {
    bool added = false;
    LastSeen last_seen = LastSeen::never();
    const WatchedFile* file = nullptr;
  };

  explicit FilesWatcher(MonotonicClock clock = steady_clock_now()) : clock_(std::move(clock)) {}

  // Starts watching a path; false when it was already watched (nothing changes then).
  bool watch_file(const std::filesystem::path& path);
  // Age of the file: now minus its modification time when it can be read (and the
  // path counts as seen now), else the time since it was last seen.
  LastSeen file_last_seen(const std::filesystem::path& path);
  // The same with the modification time already read.
  LastSeen file_last_seen(const std::filesystem::path& path, const ModifiedTime& modified);
  // watch_file, `on_added` when the path was added, then file_last_seen with the time
  // given: one look-up of the path for all of it.
  template <typename OnAdded>
  Sighting watch_and_see(const std::filesystem::path& path, const ModifiedTime& modified, OnAdded&& on_added) {
    auto [entry, added] = files_.try_emplace(path_components_key(path));
    if (added) {
      auto now = clock_();
      entry->second = WatchedFile{now, now};
      on_added();
    }
    return Sighting{added, see(path, entry->second, modified), &entry->second};
  }
  // Forgets the path and deletes the file if it is still there.
  void unwatch_file(const std::filesystem::path& path);
  // Forgets the path and leaves the file where it is.
  void forget_file(const std::filesystem::path& path) { files_.erase(path_components_key(path)); }

  const WatchedFile* find(const std::filesystem::path& path) const;
  std::size_t size() const { return files_.size(); }

 private:
  LastSeen see(const std::filesystem::path& path, WatchedFile& file, const ModifiedTime& modified);

  MonotonicClock clock_;
  // Keyed by path_components_key: paths compare component by component.
  std::unordered_map<std::string, WatchedFile> files_;
};

}  // namespace quorent::watchdog_server
