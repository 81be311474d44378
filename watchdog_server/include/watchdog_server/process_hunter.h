#pragma once

// Which pids name a live process the watchdog may look at, and the kill itself.

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/process.h"

namespace quorent::watchdog_server {

// A handle on a live process together with the stat read under it. The stat is
// trusted only because the handle still referred to a live process after the read:
// the pid cannot have moved to another process in between.
struct LiveProcess {
  platform::ProcessHandle handle;
  platform::ProcStat stat;
};

// Only 1 < pid <= pid_max, never the watchdog itself, known to the kernel and neither
// a zombie nor dead.
std::optional<LiveProcess> open_live_process(std::uint32_t pid);
bool process_is_alive(std::uint32_t pid);

// What a kill does with a verified process. Tests replace it to see who would have
// been signalled.
using ProcessSignaller = std::function<void(const platform::ProcessHandle&)>;
// SIGKILL through the handle; the outcome is not reported.
void send_sigkill(const platform::ProcessHandle& process);

}  // namespace quorent::watchdog_server
