#include "process_setup/exit_signal.h"

#include <thread>

#include "application/application.h"
#include "log/log.h"
#include "mock_fs/file_system.h"
#include "platform/file_ops.h"

namespace quorent::process_setup {

std::optional<ExitSignalTime> exit_signal_mtime() {
  auto data = mock_fs::RealFileSystem().data_dir();
  if (!data) return std::nullopt;
  std::filesystem::path path = *data / kExitSignalFileName;
  if (!platform::modified_time(path)) return std::nullopt;
  // Only a failure right after a successful reading is worth a line: the entry
  // vanished or became unreadable between the two.
  auto time = platform::modified_time(path);
  if (!time) {
    log::error("process_setup::exit_signal", "Error reading metadata of {} {}", path.native(),
               time.error().message());
    return std::nullopt;
  }
  return *time;
}

void watch_exit_signal() {
  const auto taken = std::chrono::steady_clock::now();
  watch_exit_signal_since(exit_signal_mtime(), taken);
}

void watch_exit_signal_since(std::optional<ExitSignalTime> initial, std::chrono::steady_clock::time_point taken,
                             const std::function<void()>& after_unchanged_look) {
  // When the last look that found no change began: the change came after it, so the
  // exit's time limits count from there and hold from the change itself.
  auto unchanged_since = taken;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto look = std::chrono::steady_clock::now();
    std::optional<ExitSignalTime> now = exit_signal_mtime();
    bool changed = initial ? (!now || *now != *initial) : now.has_value();
    if (changed) {
      log::info("process_setup::exit_signal", "the exit signal changed: leaving");
      application::exit_application(101, unchanged_since);
    }
    unchanged_since = look;
    if (after_unchanged_look) after_unchanged_look();
  }
}

}  // namespace quorent::process_setup
