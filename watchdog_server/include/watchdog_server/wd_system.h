#pragma once

// The announced processes as the system sees them: alive or not, their processor and
// memory use, and the kill.

#include <unistd.h>

#include <chrono>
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

// The sampler of a verified process, kept from the first look-up that finds its pid
// alive until one that does not, or until a refresh whose identifiers lack the pid.
// No descriptor is held: the sample's start time names the process a kill may reach.
struct ProcessTable {
  platform::ProcessSampler sampler;
  // The refresh that last found the process alive.
  std::uint64_t refresh = 0;
};

struct WdSystem {
  // The user whose processes may be supervised: the watchdog's own, read once when
  // the system is made, since the watchdog never changes its user.
  uid_t uid = ::getuid();
  // Logical processors; set by init_cpu_multiplier before any look-up.
  std::optional<std::size_t> cpu_multiplier;
  std::unordered_set<ProcessIdentifier, ProcessIdentifierHash> previous_alive;
  std::unordered_map<std::uint32_t, ProcessTable> process_tables;
  // The kernel's highest pid, read at the start of every refresh; none before the first.
  std::optional<std::uint32_t> pid_max;
  // Counts the refreshes, to tell which tables the latest one used.
  std::uint64_t refresh = 0;
  EventPublisher publish = default_event_publisher();
  ProcessSignaller signal_kill = send_sigkill;
};

void init_cpu_multiplier(WdSystem& system);

// How much later than its announcing file's modification time a process may appear to
// have started: its start time is known to a clock tick and file times come from a
// coarse clock, so the two can disagree by a few milliseconds; more means the pid was
// reused by a process that started after the announcement.
inline constexpr std::chrono::milliseconds kStartTimeSlack{50};
bool started_before_announcement(std::chrono::system_clock::time_point started,
                                 std::chrono::system_clock::time_point announced);

// Looks an announced process up. It counts only when alive, owned by our user and
// started no later than its monitoring file was last modified (see above). Otherwise a
// "wd_error" event is published and nothing is returned. The file's time is the one
// the scan read, else it is read now.
std::optional<WdProcess> find_watched_process(WdSystem& system, const ProcessIdentifier& id);

struct RefreshedProcesses {
  std::vector<WdProcess> alive;
  std::vector<ProcessIdentifier> gone;
};

// Looks every identifier up, in order; `gone` holds those alive at the previous call
// and not now. The alive set becomes `previous_alive`; process tables of pids not in
// `ids` are dropped.
RefreshedProcesses refresh_processes(WdSystem& system, const std::vector<ProcessIdentifier>& ids);

// Kills a process that the last look-up of its pid verified, through a handle taken
// now and checked to refer to that same process; a pid that was not verified, or that
// now belongs to another process, is never signalled. The outcome is not reported.
void kill_process(WdSystem& system, std::uint32_t pid);

}  // namespace quorent::watchdog_server
