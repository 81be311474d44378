#pragma once

// Shared by the suites of this folder: a logger that keeps what it is given, and
// file-time helpers.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/log.h"

namespace quorent::watchdog_server::testing {

struct LoggedLine {
  log::Level level;
  std::string target;
  std::string message;
};

class CapturingLogger final : public log::Logger {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& record) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({record.level, std::string(record.target), std::string(record.message)});
  }
  std::vector<LoggedLine> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }
  bool contains(log::Level level, std::string_view target, std::string_view message) {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.level == level && line.target == target && line.message == message) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<LoggedLine> lines_;
};

// Installed once for the whole test program, at every level.
inline CapturingLogger& captured_log() {
  static auto* logger = [] {
    auto* created = new CapturingLogger;
    log::set_logger(created);
    log::set_max_level(log::LevelFilter::Trace);
    return created;
  }();
  return *logger;
}

// Sets a file's modification time to now + offset (negative: the past).
inline void set_modified_relative(const std::filesystem::path& file, std::chrono::seconds offset) {
  auto when = std::chrono::system_clock::now() + offset;
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(since_epoch.count() / 1'000'000'000);
  times[1].tv_nsec = static_cast<long>(since_epoch.count() % 1'000'000'000);
  if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed");
}

}  // namespace quorent::watchdog_server::testing
