#include "watchdog_server/process_hunter.h"

#include <unistd.h>

#include "platform/system_facts.h"

namespace quorent::watchdog_server {
namespace {

bool pid_in_range(std::uint32_t pid) {
  auto pid_max = platform::kernel_pid_max();
  return pid > 1 && pid_max && pid <= *pid_max && static_cast<pid_t>(pid) != ::getpid();
}

}  // namespace

std::optional<LiveProcess> open_live_process(std::uint32_t pid) {
  if (!pid_in_range(pid)) return std::nullopt;
  auto handle = platform::ProcessHandle::open(static_cast<pid_t>(pid));
  if (!handle) return std::nullopt;
  auto stat = platform::read_proc_stat(static_cast<pid_t>(pid));
  if (!stat || platform::has_ended(*stat) || !handle->exists()) return std::nullopt;
  return LiveProcess{std::move(*handle), *stat};
}

bool process_is_alive(std::uint32_t pid) { return open_live_process(pid).has_value(); }

void send_sigkill(const platform::ProcessHandle& process) {
  // Failure means the process has already gone, or is not ours to end; nothing to do.
  (void)process.kill();
}

}  // namespace quorent::watchdog_server
