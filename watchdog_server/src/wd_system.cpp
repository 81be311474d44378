/*
 * Samples CPU and memory of the processes that announced themselves, once per pass.
 * refresh_processes reads the pid limit, bumps the pass counter and calls find_watched_process for
 * each id. That call checks the pid still holds the announcing process, keeps a sampler per pid in
 * process_tables and stamps it with the pass. Unstamped tables are then dropped, and the pass's
 * alive set is compared with the last one to list the gone. kill_process depends on those tables,
 * and init_cpu_multiplier must run before any lookup.
 */
#include "watchdog_server/wd_system.h"

#include <unistd.h>

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "application/application.h"
#include "application/fatal_stop.h"
#include "log/log.h"
#include "platform/dir_entries.h"
#include "platform/system_facts.h"

namespace quorent::watchdog_server {
namespace {

constexpr std::string_view kTarget = "watchdog_server::wd_system";

// Same real and effective uid as the watchdog, and started no later than the announcement file's
// modification time plus slack. A later start means the pid now holds another process. The scan's
// recorded time is used when present; otherwise the file is read now.
bool is_announcer(const WdSystem& system, const LiveProcess& process, const ProcessIdentifier& id) {
  if (process.status.real_uid != system.uid || process.status.effective_uid != system.uid) return false;
  if (id.file.empty()) return false;
  auto started = platform::process_start_time(process.stat);
  if (id.modified) return started_before_announcement(started, *id.modified);
  auto announced = platform::entry_modified_time(id.file);
  return announced && started_before_announcement(started, *announced);
}

// Whole values get ".0" so a float reads as one: 5 prints "5.0", 0.25 stays "0.25".
std::string float_debug(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

void lookup_failed(WdSystem& system, const ProcessIdentifier& id) {
  system.publish(set_reason(new_watchdog_event(WatchdogEventKind::Error),
                            fmt::format("could not find process {}", id.key())));
}

}  // namespace

std::string debug_form(const WdProcess& process) {
  return fmt::format("WdProcess {{ process_identifier: {}, cpu_multiplier: {}, cpu: {}, memory: {} }}",
                     debug_form(process.process_identifier), process.cpu_multiplier,
                     float_debug(process.cpu), process.memory);
}

// A multiplier already set is kept.
void init_cpu_multiplier(WdSystem& system) {
  if (!system.cpu_multiplier) system.cpu_multiplier = platform::logical_processor_count();
}

bool started_before_announcement(std::chrono::system_clock::time_point started,
                                 std::chrono::system_clock::time_point announced) {
  // A process started up to kStartTimeSlack after the file time still counts as the announcer.
  return started <= announced + kStartTimeSlack;
}

std::optional<WdProcess> find_watched_process(WdSystem& system, const ProcessIdentifier& id) {
  // Precondition: init_cpu_multiplier has run.
  if (!system.cpu_multiplier) application::fatal_stop("called `Option::unwrap()` on a `None` value");

  auto live = open_live_process(id.pid, system.pid_max);
  if (!live || !is_announcer(system, *live, id)) {
    // Dropping the table discards its sampler, so a later process on the same pid starts fresh.
    system.process_tables.erase(id.pid);
    lookup_failed(system, id);
    return std::nullopt;
  }

  // An existing table keeps its sampler across passes, so CPU use is measured against the previous
  // sample.
  auto [entry, created] = system.process_tables.try_emplace(
      id.pid, ProcessTable{platform::ProcessSampler(static_cast<pid_t>(id.pid))});
  ProcessTable& table = entry->second;
  // Marks the table as used in this pass, so refresh_processes keeps it.
  table.refresh = system.refresh;
  // The figures just read are the first refresh; a second one reads afresh.
  if (!table.sampler.refresh(platform::ProcSnapshot{live->stat, live->status})) {
    log::debug(kTarget, "could not find process {}, trying to refresh again", id.pid);
    if (!table.sampler.refresh()) {
      lookup_failed(system, id);
      return std::nullopt;
    }
  }
  const auto& sample = *table.sampler.sample();
  // Memory is reported in thousands of bytes: 2,500,000 private bytes give 2500.
  return WdProcess{id, *system.cpu_multiplier, sample.cpu_percent, sample.private_bytes / 1000};
}

RefreshedProcesses refresh_processes(WdSystem& system, const std::vector<ProcessIdentifier>& ids) {
  // Read once per pass and handed to every lookup.
  system.pid_max = platform::kernel_pid_max();
  ++system.refresh;
  RefreshedProcesses result;
  result.alive.reserve(ids.size());
  for (const auto& id : ids) {
    if (auto process = find_watched_process(system, id)) result.alive.push_back(std::move(*process));
  }
  // A pid no longer announced is no longer looked up: its table would only linger.
  std::erase_if(system.process_tables, [&](const auto& entry) { return entry.second.refresh != system.refresh; });
  std::unordered_set<ProcessIdentifier, ProcessIdentifierHash> current;
  for (const auto& process : result.alive) current.insert(process.process_identifier);
  // Previously alive ids missing now are reported gone: previous {A, B}, now {B}, gives [A];
  // nothing is gone on the first pass.
  for (const auto& id : system.previous_alive) {
    if (!current.contains(id)) result.gone.push_back(id);
  }
  system.previous_alive = std::move(current);

  // The texts only matter when trace lines are written.
  if (log::enabled(log::Level::Trace)) {
    std::string alive_text;
    for (std::size_t i = 0; i < result.alive.size(); ++i) {
      if (i > 0) alive_text += "\n";
      alive_text += debug_form(result.alive[i]);
    }
    log::trace(kTarget, "current alive processes:\n{}", alive_text);
    log::trace(kTarget, "missing since last refresh: {}", debug_form(result.gone));
  }
  return result;
}

void kill_process(WdSystem& system, std::uint32_t pid) {
  // A pass under way when the exit began must not kill a process it had no time to
  // report on.
  if (application::exit_begun()) return;
  auto found = system.process_tables.find(pid);
  // Only a pid sampled in a recent pass, with a known start time, can be killed.
  if (found == system.process_tables.end() || !found->second.sampler.start_ticks()) return;
  // Reopens the pid only if its start ticks still match, so a reused pid is not signalled.
  auto handle = open_same_process(pid, *found->second.sampler.start_ticks());
  if (!handle) return;
  system.signal_kill(*handle);
}

}  // namespace quorent::watchdog_server
