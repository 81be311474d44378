#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quorent::watchdog_server {

// How long a run lasts: passes per mode and the pause after every pass.
struct RunLimits {
  std::uint64_t normal_passes = 937;
  std::uint64_t e2e_passes = 12;
  std::chrono::nanoseconds pause = std::chrono::seconds(8);
};

// The watchdog's main: the start-up sequence, the single-instance lock and the
// bounded run of monitor passes. `args` excludes the program's own path. Never
// returns: every way out ends the process through the application exit.
[[noreturn]] void watchdog_main(const std::vector<std::string>& args, const RunLimits& limits = {});

}  // namespace quorent::watchdog_server
