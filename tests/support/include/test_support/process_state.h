#pragma once

// Guards for the process-wide values a test changes: each puts the value back as it
// found it when it goes, whether the test passed or stopped at a failed assertion, so
// that the tests after it, in whatever order, find the process as it was.

#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "log/log.h"
#include "test_support/temp_env.h"

namespace quorent::test_support {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

class ScopedCurrentDirectory {
 public:
  explicit ScopedCurrentDirectory(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
  ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;
  ~ScopedCurrentDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }

 private:
  std::filesystem::path previous_;
};

// The disposition of one signal; `installed()` tells whether the new one took.
class ScopedSignalAction {
 public:
  ScopedSignalAction(int signal, const struct sigaction& action) : signal_(signal) {
    installed_ = ::sigaction(signal_, &action, &previous_) == 0;
  }
  ScopedSignalAction(const ScopedSignalAction&) = delete;
  ScopedSignalAction& operator=(const ScopedSignalAction&) = delete;
  ~ScopedSignalAction() {
    if (installed_) ::sigaction(signal_, &previous_, nullptr);
  }
  bool installed() const { return installed_; }

 private:
  int signal_;
  struct sigaction previous_ {};
  bool installed_ = false;
};

// The log facade's level filter.
class ScopedLogLevel {
 public:
  explicit ScopedLogLevel(log::LevelFilter level) : previous_(log::max_level()) { log::set_max_level(level); }
  ScopedLogLevel(const ScopedLogLevel&) = delete;
  ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;
  ~ScopedLogLevel() { log::set_max_level(previous_); }

 private:
  log::LevelFilter previous_;
};

// The time zone the C library formats local times in: "TZ", applied at once, and
// applied again once put back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& zone) : zone_("TZ", zone) { ::tzset(); }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  // Goes last, after the variable is put back.
  struct Applied {
    ~Applied() { ::tzset(); }
  };
  Applied applied_;
  ScopedEnv zone_;
};

}  // namespace quorent::test_support
