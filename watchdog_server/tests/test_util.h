#pragma once

// Shared by the suites of this folder: file-time helpers.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace quorent::watchdog_server::testing {

// Sets a file's modification time, to the nanosecond.
inline void set_modified_at(const std::filesystem::path& file, std::chrono::system_clock::time_point when) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(since_epoch.count() / 1'000'000'000);
  times[1].tv_nsec = static_cast<long>(since_epoch.count() % 1'000'000'000);
  if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed");
}

// Sets a file's modification time to now + offset (negative: the past).
inline void set_modified_relative(const std::filesystem::path& file, std::chrono::seconds offset) {
  set_modified_at(file, std::chrono::system_clock::now() + offset);
}

}  // namespace quorent::watchdog_server::testing
