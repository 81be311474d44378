#pragma once

// Shared by the suites of this folder: file-time helpers, and what may stand where
// a folder belongs.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "watchdog_server/util.h"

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

// Fails the listing's look at every entry that `fails` picks with the errno `error`, as
// a file system may for one file (EIO, or ESTALE over a network); looks at the others.
inline EntryInspector failing_for(std::function<bool(std::string_view name)> fails, int error = EIO) {
  return [fails = std::move(fails), error](const platform::OpenDirectory& directory, std::string_view name)
             -> tl::expected<platform::EntryStat, std::error_code> {
    if (fails(name)) return tl::make_unexpected(std::error_code(error, std::generic_category()));
    return inspect_entry(directory, name);
  };
}

// Something other than a usable folder put at a free path by a user or a peer;
// `plant` says whether it is there (not when the path was taken meanwhile).
struct OddThing {
  const char* name;
  bool (*plant)(const std::filesystem::path& path);
  // A folder after all: root makes and lists what it likes inside it.
  bool folder_for_root = false;
};

inline const std::vector<OddThing>& odd_things() {
  static const std::vector<OddThing> things{
      {"a regular file",
       [](const std::filesystem::path& path) {
         const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
         return fd >= 0 && ::close(fd) == 0;
       }},
      {"a FIFO", [](const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }},
      {"a dangling symlink",
       [](const std::filesystem::path& path) { return ::symlink((path.native() + ".nowhere").c_str(), path.c_str()) == 0; }},
      {"a symlink to /proc", [](const std::filesystem::path& path) { return ::symlink("/proc", path.c_str()) == 0; }},
      {"a symlink loop",
       [](const std::filesystem::path& path) { return ::symlink(path.filename().c_str(), path.c_str()) == 0; }},
      {"a folder with mode 0", [](const std::filesystem::path& path) { return ::mkdir(path.c_str(), 0) == 0; }, true},
  };
  return things;
}

}  // namespace quorent::watchdog_server::testing
