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

// The start time is derived from clock ticks and two clock reads, the file time from a
// coarse file-system clock; this covers their disagreement.
constexpr auto kStartTimeSlack = std::chrono::seconds(2);

bool is_announcer(const LiveProcess& process, const ProcessIdentifier& id) {
  auto status = platform::read_proc_status(process.handle.pid());
  if (!status || status->real_uid != ::getuid() || status->effective_uid != ::getuid()) return false;
  if (id.file.empty()) return false;
  auto announced = platform::entry_modified_time(id.file);
  if (!announced) return false;
  return platform::process_start_time(process.stat) <= *announced + kStartTimeSlack;
}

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

void init_cpu_multiplier(WdSystem& system) {
  if (!system.cpu_multiplier) system.cpu_multiplier = platform::logical_processor_count();
}

std::optional<WdProcess> find_watched_process(WdSystem& system, const ProcessIdentifier& id) {
  if (!system.cpu_multiplier) application::fatal_stop("called `Option::unwrap()` on a `None` value");

  auto live = open_live_process(id.pid);
  if (!live || !is_announcer(*live, id)) {
    system.process_tables.erase(id.pid);
    lookup_failed(system, id);
    return std::nullopt;
  }

  auto [entry, created] = system.process_tables.try_emplace(
      id.pid, ProcessTable{std::nullopt, platform::ProcessSampler(static_cast<pid_t>(id.pid))});
  ProcessTable& table = entry->second;
  table.handle = std::move(live->handle);
  if (!table.sampler.refresh()) {
    log::debug(kTarget, "could not find process {}, trying to refresh again", id.pid);
    if (!table.sampler.refresh()) {
      lookup_failed(system, id);
      return std::nullopt;
    }
  }
  const auto& sample = *table.sampler.sample();
  return WdProcess{id, *system.cpu_multiplier, sample.cpu_percent, sample.private_bytes / 1000};
}

RefreshedProcesses refresh_processes(WdSystem& system, const std::vector<ProcessIdentifier>& ids) {
  RefreshedProcesses result;
  for (const auto& id : ids) {
    if (auto process = find_watched_process(system, id)) result.alive.push_back(std::move(*process));
  }
  std::unordered_set<ProcessIdentifier, ProcessIdentifierHash> current;
  for (const auto& process : result.alive) current.insert(process.process_identifier);
  for (const auto& id : system.previous_alive) {
    if (!current.contains(id)) result.gone.push_back(id);
  }
  system.previous_alive = std::move(current);

  std::string alive_text;
  for (std::size_t i = 0; i < result.alive.size(); ++i) {
    if (i > 0) alive_text += "\n";
    alive_text += debug_form(result.alive[i]);
  }
  log::trace(kTarget, "current alive processes:\n{}", alive_text);
  log::trace(kTarget, "missing since last refresh: {}", debug_form(result.gone));
  return result;
}

void kill_process(WdSystem& system, std::uint32_t pid) {
  // A pass under way when the exit began must not kill a process it had no time to
  // report on.
  if (application::exit_begun()) return;
  auto found = system.process_tables.find(pid);
  if (found == system.process_tables.end() || !found->second.handle) return;
  system.signal_kill(*found->second.handle);
}

}  // namespace quorent::watchdog_server
