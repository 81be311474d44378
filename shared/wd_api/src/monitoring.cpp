#include "wd_api/monitoring.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "application/fatal_stop.h"
#include "mock_fs/file_system.h"

namespace quorent::wd_api {

std::filesystem::path monitoring_dir_path() {
  auto config = mock_fs::RealFileSystem().config_dir();
  if (!config) application::fatal_stop_composed("no config directory: " + config.error().diagnostic());
  return *config / kMonitoringDirName;
}

std::error_code make_monitoring_dir(const std::filesystem::path& dir) {
  // A folder moved away and straight back is where it was a moment later, with the
  // lock file that its watchdog holds. Made anew at once, it would hold a new lock
  // file for any watchdog to take, and a second one would supervise beside the first:
  // a missing directory is looked for again for a moment before it is made.
  constexpr int kLooks = 10;
  constexpr auto kLookPause = std::chrono::milliseconds(5);
  for (int look = 0; look < kLooks; ++look) {
    std::error_code error;
    if (std::filesystem::is_directory(dir, error)) return {};
    // Anything else there (a file where a folder belongs, say) is the making's to report.
    if (error != std::errc::no_such_file_or_directory) break;
    std::this_thread::sleep_for(kLookPause);
  }
  // A folder removed again while its path is made (an installer clearing it, say)
  // fails the making of the part below it: that is worth a few more tries.
  constexpr int kAttempts = 5;
  std::error_code error;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::filesystem::create_directories(dir, error);
    if (error != std::errc::no_such_file_or_directory) break;
  }
  return error;
}

std::filesystem::path monitoring_dir() {
  std::filesystem::path dir = monitoring_dir_path();
  if (std::error_code error = make_monitoring_dir(dir)) {
    application::fatal_stop_composed(
        fmt::format("could not create monitoring directory: {} (os error {})", error.message(), error.value()));
  }
  return dir;
}

std::string WatchdogClientError::display() const {
  return fmt::format("watchdog client failed with error: {}", text_);
}

}  // namespace quorent::wd_api
