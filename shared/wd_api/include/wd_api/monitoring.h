#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorent::wd_api {

inline constexpr std::string_view kMonitoringDirName = "monitoring";

// "<configuration directory>/monitoring", created (with its parents) when missing on
// every call. Without a configuration directory nothing can be supervised: a fatal
// stop "no config directory: ..." or "could not create monitoring directory: ...".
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
