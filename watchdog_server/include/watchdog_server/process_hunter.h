#pragma once

// Which pids name a live process the watchdog may look at, and the kill itself.

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/process.h"

namespace quorent::watchdog_server {

// The stat and status of a live process, both read from that one process.
struct LiveProcess {
  platform::ProcStat stat;
  platform::ProcStatus status;
};

// Only 1 < pid <= pid_max, never the watchdog itself, known to the kernel and neither
// a zombie nor dead. `pid_max` is the kernel's as read by the caller; without it the
// kernel's is read now.
std::optional<LiveProcess> open_live_process(std::uint32_t pid,
                                             std::optional<std::uint32_t> pid_max = std::nullopt);
bool process_is_alive(std::uint32_t pid);

// A handle on the process that holds `pid` now, provided it is the process that
// started at `start_ticks` (its identity from an earlier look-up) and has not ended.
// The check is made after the handle was taken, so the handle cannot refer to a later
// process under the same pid.
std::optional<platform::ProcessHandle> open_same_process(std::uint32_t pid, std::uint64_t start_ticks);

// What a kill does with a verified process. Tests replace it to see who would have
// been signalled.
using ProcessSignaller = std::function<void(const platform::ProcessHandle&)>;
// SIGKILL through the handle; the outcome is not reported.
void send_sigkill(const platform::ProcessHandle& process);

}  // namespace quorent::watchdog_server
