/*
 * Tracks watched files by a path-component key, storing for each when watching began and when its
 * modification time last read, both on an injected monotonic clock. file_last_seen reads the
 * file's time and passes it to see, which turns it into an age. unwatch_file drops the entry and
 * deletes the file only when it was tracked and still exists.
 */
#include "watchdog_server/files_watcher.h"

#include <fmt/format.h>

#include "log/log.h"
#include "platform/dir_entries.h"
#include "platform/file_ops.h"

namespace quorent::watchdog_server {
namespace {

constexpr std::string_view kTarget = "watchdog_server::files_watcher";

}  // namespace

MonotonicClock steady_clock_now() {
  return [] { return std::chrono::steady_clock::now(); };
}

std::optional<std::int64_t> LastSeen::whole_seconds() const {
  if (!age_) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(*age_).count();
}

std::string LastSeen::debug_form() const {
  if (!age_) return "Never";
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(*age_);
  auto nanos = *age_ - secs;
  // Borrows a second so nanos stays within one second and non-negative: an age of -1.5 s casts to
  // -1 s and -500000000 ns, printed as secs -2, nanos 500000000.
  if (nanos.count() < 0) {
    secs -= std::chrono::seconds(1);
    nanos += std::chrono::seconds(1);
  }
  return fmt::format("Before(Duration {{ secs: {}, nanos: {} }})", secs.count(), nanos.count());
}

bool FilesWatcher::watch_file(const std::filesystem::path& path) {
  // A path already tracked keeps its times and yields false; a new one starts with watched-since
  // and last-seen both set to now.
  auto [entry, added] = files_.try_emplace(path_components_key(path));
  if (!added) return false;
  auto now = clock_();
  entry->second = WatchedFile{now, now};
  return true;
}

LastSeen FilesWatcher::file_last_seen(const std::filesystem::path& path) {
  return file_last_seen(path, platform::entry_modified_time(path));
}

LastSeen FilesWatcher::file_last_seen(const std::filesystem::path& path, const ModifiedTime& modified) {
  auto found = files_.find(path_components_key(path));
  if (found == files_.end()) {
    log::trace(kTarget, "file {} last seen: {}", path.string(), LastSeen::never().debug_form());
    return LastSeen::never();
  }
  return see(path, found->second, modified);
}

LastSeen FilesWatcher::see(const std::filesystem::path& path, WatchedFile& file, const ModifiedTime& modified) {
  LastSeen result = LastSeen::never();
  if (modified) {
    file.last_seen = clock_();
    // Age is measured on the wall clock; a modification time in the future would give a negative
    // age, so it is clamped to zero.
    auto age = std::chrono::system_clock::now() - *modified;
    result = LastSeen::before(std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(age),
                                       std::chrono::nanoseconds(0)));
  } else {
    log::debug(kTarget, "could not get last modified on {}: watchdog client failed with error: {}",
               path.string(), modified.error().message());
    // Without a readable time, the age is the monotonic gap since the time last read, and
    // last_seen stays put so that gap keeps growing; a file just watched reports about zero.
    result = LastSeen::before(std::chrono::duration_cast<std::chrono::nanoseconds>(clock_() - file.last_seen));
  }
  if (log::enabled(log::Level::Trace)) {
    log::trace(kTarget, "file {} last seen: {}", path.string(), result.debug_form());
  }
  return result;
}

void FilesWatcher::unwatch_file(const std::filesystem::path& path) {
  // An untracked path deletes nothing; a tracked one is removed only if its time still reads.
  if (files_.erase(path_components_key(path)) == 0) return;
  if (!platform::entry_modified_time(path)) {
    log::trace(kTarget, "path {} not exists but file was watched", path.string());
    return;
  }
  if (auto error = platform::remove_file(path)) {
    log::debug(kTarget, "removing file {} failed: {}", path.string(), error.message());
  }
}

const WatchedFile* FilesWatcher::find(const std::filesystem::path& path) const {
  auto found = files_.find(path_components_key(path));
  return found == files_.end() ? nullptr : &found->second;
}

}  // namespace quorent::watchdog_server
