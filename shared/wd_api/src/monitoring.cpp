#include "wd_api/monitoring.h"

#include <fmt/format.h>

#include "application/fatal_stop.h"
#include "mock_fs/file_system.h"

namespace quorent::wd_api {

std::filesystem::path monitoring_dir() {
  auto config = mock_fs::RealFileSystem().config_dir();
  if (!config) application::fatal_stop_composed("no config directory: " + config.error().diagnostic());
  std::filesystem::path dir = *config / kMonitoringDirName;
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    application::fatal_stop_composed(
        fmt::format("could not create monitoring directory: {} (os error {})", error.message(), error.value()));
  }
  return dir;
}

std::string WatchdogClientError::display() const {
  return fmt::format("watchdog client failed with error: {}", text_);
}

}  // namespace quorent::wd_api
