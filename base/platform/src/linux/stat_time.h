/*
 * Turns stat timestamps into a system_clock time point or signed nanoseconds since the epoch. It
 * packs a stat result into a FileStamp of device and inode, size, and modification and
 * status-change times, for comparing a file with a later stat.
 */
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdint>

#include "platform/file_ops.h"

namespace quorent::platform::detail {

inline std::chrono::system_clock::time_point to_time_point(const timespec& ts) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

inline std::int64_t nanoseconds(const timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

inline FileStamp stamp_of(const struct stat& info) {
  return FileStamp{{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)},
                   static_cast<std::uint64_t>(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

}  // namespace quorent::platform::detail
