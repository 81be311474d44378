#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quorent::wd_api {

inline constexpr std::string_view kMonitoringDirName = "monitoring";

// "<configuration directory>/monitoring", made nowhere. Without a configuration
// directory nothing can be supervised: a fatal stop "no config directory: ...".
std::filesystem::path monitoring_dir_path();

// Makes `dir` with its parents (an existing directory is success); the reason when
// it cannot be made, whatever is found on its path. A missing directory is looked
// for again for a few milliseconds first: moved away and back, it is found again.
std::error_code make_monitoring_dir(const std::filesystem::path& dir);

// Both of the above, on every call, for the start before the lock: a directory that
// cannot be made is a fatal stop "could not create monitoring directory: ...".
std::filesystem::path monitoring_dir();

// A monitoring file whose time could not be read.
class WatchdogClientError {
 public:
  explicit WatchdogClientError(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  // "watchdog client failed with error: <text>"
  std::string display() const;

 private:
  std::string text_;
};

}  // namespace quorent::wd_api
