#pragma once

// The announced processes as the system sees them: alive or not, their processor and
// memory use, and the kill.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/process.h"
#include "watchdog_server/process_hunter.h"
#include "watchdog_server/util.h"
#include "watchdog_server/wd_analytics.h"

namespace quorent::watchdog_server {

struct WdProcess {
  ProcessIdentifier process_identifier;
  std::size_t cpu_multiplier = 1;
  // Percent of the whole machine (100 = every logical processor busy).
  float cpu = 0;
  // Private memory in units of 1000 bytes.
  std::uint64_t memory = 0;
};

// WdProcess { process_identifier: ..., cpu_multiplier: N, cpu: F, memory: N }
std::string debug_form(const WdProcess& process);

// A verified process and its sampler, kept from the first look-up that finds its pid
// alive until one that does not. The handle is the one a kill goes through.
struct ProcessTable {
  std::optional<platform::ProcessHandle> handle;
  platform::ProcessSampler sampler;
};

struct WdSystem {
  // Logical processors; set by init_cpu_multiplier before any look-up.
  std::optional<std::size_t> cpu_multiplier;
  std::unordered_set<ProcessIdentifier, ProcessIdentifierHash> previous_alive;
  std::unordered_map<std::uint32_t, ProcessTable> process_tables;
  EventPublisher publish = default_event_publisher();
  ProcessSignaller signal_kill = send_sigkill;
};

void init_cpu_multiplier(WdSystem& system);

// Looks an announced process up. It counts only when alive, owned by our user and
// started no later than its monitoring file was last modified (a later start means
// the pid was reused by another process). Otherwise a "wd_error" event is published
// and nothing is returned.
std::optional<WdProcess> find_watched_process(WdSystem& system, const ProcessIdentifier& id);

struct RefreshedProcesses {
  std::vector<WdProcess> alive;
  std::vector<ProcessIdentifier> gone;
};

// Looks every identifier up, in order; `gone` holds those alive at the previous call
// and not now. The alive set becomes `previous_alive`.
RefreshedProcesses refresh_processes(WdSystem& system, const std::vector<ProcessIdentifier>& ids);

// Kills a process that the last look-up of its pid verified, through the handle taken
// then; a pid that was not verified is never signalled. The outcome is not reported.
void kill_process(WdSystem& system, std::uint32_t pid);

}  // namespace quorent::watchdog_server
