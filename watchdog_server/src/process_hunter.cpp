#include "watchdog_server/process_hunter.h"

#include <unistd.h>

#include "platform/system_facts.h"

namespace quorent::watchdog_server {
namespace {

// The watchdog never forks without exec; asking once saves a call per process and pass.
pid_t own_pid() {
  static const pid_t pid = ::getpid();
  return pid;
}

bool pid_in_range(std::uint32_t pid, std::optional<std::uint32_t> pid_max) {
  if (!pid_max) pid_max = platform::kernel_pid_max();
  return pid > 1 && pid_max && pid <= *pid_max && static_cast<pid_t>(pid) != own_pid();
}

}  // namespace

std::optional<LiveProcess> open_live_process(std::uint32_t pid, std::optional<std::uint32_t> pid_max) {
  if (!pid_in_range(pid, pid_max)) return std::nullopt;
  auto snapshot = platform::read_proc_snapshot(static_cast<pid_t>(pid));
  if (!snapshot || platform::has_ended(snapshot->stat)) return std::nullopt;
  return LiveProcess{snapshot->stat, snapshot->status};
}

bool process_is_alive(std::uint32_t pid) { return open_live_process(pid).has_value(); }

std::optional<platform::ProcessHandle> open_same_process(std::uint32_t pid, std::uint64_t start_ticks) {
  if (!pid_in_range(pid, std::nullopt)) return std::nullopt;
  auto handle = platform::ProcessHandle::open(static_cast<pid_t>(pid));
  if (!handle) return std::nullopt;
  // The pid held the expected process after the handle was taken; a pid is never
  // given to two processes at once, so the handle refers to that process.
  auto stat = platform::read_proc_stat(static_cast<pid_t>(pid));
  if (!stat || stat->start_ticks != start_ticks || platform::has_ended(*stat)) return std::nullopt;
  return std::move(*handle);
}

void send_sigkill(const platform::ProcessHandle& process) {
  // Failure means the process has already gone, or is not ours to end; nothing to do.
  (void)process.kill();
}

}  // namespace quorent::watchdog_server
