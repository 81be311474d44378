#include "watchdog_server/monitor_loop.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "analytics/analytics_metrics.h"
#include "application/application.h"
#include "application/fatal_stop.h"
#include "log/log.h"
#include "platform/dir_entries.h"
#include "wd_api/monitoring.h"
#include "watchdog_server/process_hunter.h"
#include "watchdog_server/util.h"
#include "watchdog_server/wd_analytics.h"

namespace quorent::watchdog_server {
namespace {

constexpr std::string_view kTarget = "watchdog_server::monitor_loop";

std::int64_t whole_seconds(std::chrono::steady_clock::duration elapsed) {
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
}

// Whether the system names its processor counters, asked once per pass: the answer
// cannot change in the middle of one.
struct PassFacts {
  bool counters = false;
};

// Processor use in cores; 0 while the system cannot name its processor counters.
float processor_figure(const PassFacts& facts, const WdProcess& process) {
  if (!facts.counters) return 0;
  return process.cpu / 100.0f * static_cast<float>(process.cpu_multiplier);
}

std::uint64_t memory_figure(const PassFacts& facts, const WdProcess& process) {
  if (!facts.counters) return 0;
  return process.memory;
}

// Hundredths of a core, rounded half away from zero; NaN and negatives give 0.
std::uint64_t hundredths(float cores) {
  float rounded = std::round(cores * 100.0f);
  if (!(rounded > 0.0f)) return 0;
  if (rounded >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

ModifiedTime modified_time(const WdProcess& process);

void report(MonitorState& state, const std::string& line) {
  if (state.report) write_report_line(*state.report, line);
}

void record(const char* name, std::uint64_t value) {
  analytics::metrics::record_histogram(analytics::MetricKey(name), value);
}

// Leaves the process when nothing has been alive for longer than the limit. Only a
// listing that looked at every announcement can show that nothing is announced: while
// none does, the idle clock neither starts nor runs on, and it starts afresh from the
// first listing that does and finds nothing alive.
void apply_idle_rule(MonitorState& state, bool listed, bool anything_alive) {
  if (anything_alive || !listed) {
    state.idle_since.reset();
    return;
  }
  auto now = state.clock();
  if (!state.idle_since) state.idle_since = now;
  auto idle = static_cast<std::uint64_t>(std::max<std::int64_t>(whole_seconds(now - *state.idle_since), 0));
  if (idle <= state.settings.max_idle_seconds) return;
  state.system.publish(
      add_number_property(new_watchdog_event(WatchdogEventKind::ExitOnIdle), "wd.idle.seconds", idle));
  exit_on_idle();
}

void kill_for_memory(MonitorState& state, const PassFacts& facts, const WdProcess& process,
                     const std::string& key, std::uint64_t memory) {
  log::info(kTarget, "killing process {} because memory exceeded: {}", key, memory);
  auto event = set_reason(new_watchdog_event(WatchdogEventKind::Kill), "memory");
  event = add_string_property(std::move(event), "wd.process.id", key);
  event = set_process_cpu(std::move(event), processor_figure(facts, process));
  state.system.publish(add_number_property(std::move(event), "wd.process.memory", memory));
  kill_process(state.system, process.process_identifier.pid);
  report(state, fmt::format("kill {} memory {}\n", process.process_identifier.name, memory));
}

void kill_for_processor(MonitorState& state, const PassFacts& facts, const WdProcess& process,
                        const std::string& key, const std::filesystem::path& path, const ModifiedTime& modified,
                        float average) {
  auto average_text = float_text(average);
  log::info(kTarget, "killing process {} because cpu exceeded: {}", key, average_text);
  auto seen = state.watched_files.file_last_seen(path, modified);
  auto seen_text = seen.is_never() ? std::string("never") : std::to_string(*seen.whole_seconds());
  auto event = set_reason(new_watchdog_event(WatchdogEventKind::Kill), "cpu");
  event = add_string_property(std::move(event), "wd.process.last_seen", std::move(seen_text));
  event = add_string_property(std::move(event), "wd.process.id", key);
  event = set_process_cpu(std::move(event), average);
  state.system.publish(add_number_property(std::move(event), "wd.process.memory", memory_figure(facts, process)));
  kill_process(state.system, process.process_identifier.pid);
  report(state, fmt::format("kill {} cpu {}\n", process.process_identifier.name, average_text));
}

// The announcing file's time as the scan read it, else read now.
ModifiedTime modified_time(const WdProcess& process) {
  const auto& id = process.process_identifier;
  if (id.modified) return *id.modified;
  return platform::entry_modified_time(id.file);
}

struct Sums {
  std::uint64_t cpu = 0;
  std::uint64_t memory = 0;
};

void supervise(MonitorState& state, const PassFacts& facts, const WdProcess& process,
               const std::filesystem::path& path, bool listed, Sums& sums) {
  const auto& id = process.process_identifier;
  auto key = id.key();
  // The listing read the file's time. Without one it is read through the path, which a
  // folder that cannot be listed may still allow (mode 0300): the time the last
  // listing read still names the process, but says nothing of its freshness now.
  auto modified = listed ? modified_time(process) : platform::entry_modified_time(path);

  auto sighting = state.watched_files.watch_and_see(path, modified, [&] {
    log::info(kTarget, "watching new process {}", key);
    report(state, fmt::format("watch {}\n", id.name));
    auto event = add_string_property(new_watchdog_event(WatchdogEventKind::Watch), "wd.process.id", key);
    event = set_process_cpu(std::move(event), processor_figure(facts, process));
    state.system.publish(add_number_property(std::move(event), "wd.process.memory", memory_figure(facts, process)));
  });

  const auto& seen = sighting.last_seen;
  bool fresh = !seen.is_never() && *seen.whole_seconds() < static_cast<std::int64_t>(state.settings.fresh_seconds);
  // A time that cannot be read says nothing of whether the process still touches its
  // file: taken as stale it would get a busy, healthy process killed over a folder it
  // cannot help, taken as fresh it would wear down an average that is high. So the
  // process takes no sample and no processor verdict until its time reads again; the
  // memory rule does not depend on the file.
  const bool timed = modified.has_value();

  auto& average = state.moving_averages.try_emplace(key, state.settings.average_window).first->second;
  if (timed) average.push(fresh ? 0.0f : processor_figure(facts, process));
  float mean = average.mean();

  bool in_grace = whole_seconds(state.clock() - sighting.file->watched_since) <
                  static_cast<std::int64_t>(state.settings.grace_seconds);
  if (!in_grace) {
    auto memory = memory_figure(facts, process);
    if (memory > state.settings.memory_limit) {
      kill_for_memory(state, facts, process, key, memory);
    } else if (timed && !fresh && mean > state.settings.cpu_threshold) {
      kill_for_processor(state, facts, process, key, path, modified, mean);
    }
  }

  sums.cpu += hundredths(processor_figure(facts, process));
  sums.memory += memory_figure(facts, process);
}

// The same process announced by the same file.
bool same_announcement(const ProcessIdentifier& a, const ProcessIdentifier& b) {
  return a == b && path_components_key(a.file) == path_components_key(b.file);
}

// Removes a file of the listing (`listed`, one of `scan.ids`) from the directory as the
// listing showed it. One changed since the listing began is left: it is an
// announcement the pass has not looked up, and may belong to a process that runs.
void remove_listed_file(const MonitoringScan& scan, const ProcessIdentifier& listed) {
  if (!scan.directory || !listed.modified || *listed.modified > scan.started) return;
  const auto name = listed.file.filename().native();
  auto now = scan.directory->stat_entry(name);
  if (!now || now->kind != platform::EntryKind::Regular || now->modified != *listed.modified) return;
  if (auto error = scan.directory->remove_file(name)) {
    log::debug("watchdog_server::files_watcher", "removing file {} failed: {}", listed.file.string(),
               error.message());
  }
}

// Without a listing (no `scan`) the file stays: files are removed only from a
// directory as a listing shows it.
void forget(MonitorState& state, const ProcessIdentifier& id, const std::filesystem::path& dir,
            const MonitoringScan* scan) {
  auto key = id.key();
  log::info(kTarget, "stop watching process {}", key);
  report(state, fmt::format("unwatch {}\n", id.name));
  state.system.publish(add_string_property(new_watchdog_event(WatchdogEventKind::Unwatch), "wd.process.id", key));
  auto path = monitoring_path(id, dir);
  state.watched_files.forget_file(path);
  if (scan) {
    // A file the listing did not show is left too: the folder put back, say, after a
    // listing that found it empty.
    auto listed = std::find_if(scan->ids.begin(), scan->ids.end(),
                               [&](const ProcessIdentifier& seen) { return same_announcement(seen, id); });
    if (listed != scan->ids.end()) remove_listed_file(*scan, *listed);
  } else {
    state.ended_unlisted.push_back(id);
  }
  state.moving_averages.erase(key);
}

// A folder moved away and back, or swapped for a link, between the renewal of the
// lock and the listing may be another watchdog's: a listing counts only once the lock
// is on the lock file of the very directory listed, wherever it is now.
std::error_code place_lock_in_listing(MonitorState& state, const MonitoringScan& scan) {
  if (!state.lock_in) return {};
  // Gone between its making and the listing: nothing was listed under the lock.
  if (!scan.directory) return std::make_error_code(std::errc::no_such_file_or_directory);
  if (auto error = state.lock_in(*scan.directory)) return error;
  if (auto listed = scan.directory->stat_entry(".")) {
    log::debug(kTarget, "listed {} (device {}, inode {}) under the lock", scan.dir.string(), listed->device,
               listed->inode);
  }
  return {};
}

// Made again when removed, then listed. Whatever stands at the path under the
// configuration folder while the lock is held (a file, a FIFO, a link that dangles or
// loops, a folder that cannot be read or in which no file can be inspected) gives no
// listing: the pass goes on with what it knew and the next one tries again. One
// warning for a stretch of such passes. A directory removed after it was made lists
// as empty where no lock is held, and not at all under a lock.
std::optional<MonitoringScan> scan_for_pass(MonitorState& state, const std::filesystem::path& dir) {
  MonitoringScan scan;
  std::error_code error = wd_api::make_monitoring_dir(dir);
  if (!error) {
    scan = scan_monitoring_dir(dir, state.inspect_entry);
    error = scan.error;
  }
  if (!error) error = place_lock_in_listing(state, scan);
  if (error) {
    if (!std::exchange(state.monitoring_dir_unusable, true)) {
      log::warn(kTarget,
                "could not make or list the monitoring directory {}: {}; the processes known stay supervised "
                "until it can",
                dir.string(), error.message());
    }
    return std::nullopt;
  }
  if (std::exchange(state.monitoring_dir_unusable, false)) {
    log::info(kTarget, "the monitoring directory {} can be listed again", dir.string());
  }
  return scan;
}

// Whether the listing names an entry it could not inspect whose name reads as `id`:
// the file that announces it may be there.
bool unseen(const MonitoringScan& scan, const ProcessIdentifier& id) {
  return std::find(scan.unseen.begin(), scan.unseen.end(), id) != scan.unseen.end();
}

// The processes alive at the previous pass that the listing does not show, but that an
// entry it could not inspect may announce. That is no evidence that they went: they
// are looked up by pid, timed through their file's path and, once ended, forgotten
// with their file left, as by a pass without a listing.
std::vector<ProcessIdentifier> held_by_unseen_entries(const MonitorState& state, const MonitoringScan& scan) {
  std::vector<ProcessIdentifier> held;
  for (const auto& id : state.system.previous_alive) {
    bool listed = std::find(scan.ids.begin(), scan.ids.end(), id) != scan.ids.end();
    if (!listed && unseen(scan, id)) held.push_back(id);
  }
  return held;
}

// What a pass looks up: the listing's identifiers, less the files of processes that
// ended while nothing could be listed (their end was reported then; looking them up
// again would report it twice). A pid that is alive again is looked up all the same:
// a process announcing itself under it now is a new one.
std::vector<ProcessIdentifier> identifiers_to_look_up(MonitorState& state, const MonitoringScan& scan,
                                                      std::vector<ProcessIdentifier>& leftovers) {
  std::vector<ProcessIdentifier> ids;
  ids.reserve(scan.ids.size());
  for (const auto& id : scan.ids) {
    bool ended = std::any_of(state.ended_unlisted.begin(), state.ended_unlisted.end(),
                             [&](const ProcessIdentifier& gone) { return same_announcement(gone, id); });
    if (ended && !process_is_alive(id.pid)) {
      leftovers.push_back(id);
    } else {
      ids.push_back(id);
    }
  }
  // One whose file may be an entry that could not be inspected waits for a listing
  // that shows it.
  std::erase_if(state.ended_unlisted, [&](const ProcessIdentifier& gone) { return !unseen(scan, gone); });
  return ids;
}

}  // namespace

MonitorSettings MonitorSettings::normal() {
  return MonitorSettings{.memory_limit = 2'441'406,
                         .fresh_seconds = 13,
                         .average_window = 15,
                         .max_idle_seconds = 10,
                         .grace_seconds = 120,
                         .cpu_threshold = 0.9f};
}

MonitorSettings MonitorSettings::e2e() {
  return MonitorSettings{.memory_limit = 30'000,
                         .fresh_seconds = 2,
                         .average_window = 1,
                         .max_idle_seconds = 15,
                         .grace_seconds = 0,
                         .cpu_threshold = 0.3f};
}

void write_report_line(platform::File& file, std::string_view text) {
  if (file.write_all(text)) application::fatal_stop("could not write to report file");
}

std::string float_text(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The scientific form carries the fewest significant digits that read back as the
  // same float; they are then placed around the decimal point by hand. (The fixed
  // form of to_chars would spell out every digit of a large value instead.)
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string text;
  if (scientific.front() == '-') {
    text = "-";
    scientific.remove_prefix(1);
  }
  auto e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c != '.') digits += c;
  }
  auto exponent_text = scientific.substr(e + 1);
  bool negative_exponent = exponent_text.front() == '-';
  int exponent = 0;
  std::from_chars(exponent_text.data() + 1, exponent_text.data() + exponent_text.size(), exponent);
  // Digits before the decimal point.
  auto point = 1 + (negative_exponent ? -exponent : exponent);
  auto count = static_cast<int>(digits.size());
  if (point <= 0) {
    text += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= count) {
    text += digits + std::string(static_cast<std::size_t>(point - count), '0');
  } else {
    text += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return text;
}

MonitorState::MonitorState(MonitorSettings monitor_settings, MonotonicClock monotonic_clock)
    : settings(monitor_settings),
      watched_files(monotonic_clock),
      monitoring_dir(&wd_api::monitoring_dir_path),
      counter_names(&system_counter_names()),
      clock(std::move(monotonic_clock)) {}

void monitor_pass(MonitorState& state) {
  auto dir = state.monitoring_dir();
  auto listing = scan_for_pass(state, dir);
  const bool listed = listing.has_value();
  MonitoringScan scan;
  scan.dir = dir;
  if (listed) scan = std::move(*listing);
  init_cpu_multiplier(state.system);
  // Without a listing the processes alive at the previous pass are looked up again by
  // pid: each stays supervised until it ends.
  std::vector<ProcessIdentifier> leftovers;
  const auto held = listed ? held_by_unseen_entries(state, scan) : std::vector<ProcessIdentifier>{};
  std::vector<ProcessIdentifier> chosen;
  const std::vector<ProcessIdentifier>* ids = &scan.ids;
  if (!listed) {
    chosen.assign(state.system.previous_alive.begin(), state.system.previous_alive.end());
    ids = &chosen;
  } else if (!state.ended_unlisted.empty() || !held.empty()) {
    chosen = identifiers_to_look_up(state, scan, leftovers);
    chosen.insert(chosen.end(), held.begin(), held.end());
    ids = &chosen;
  }
  auto processes = refresh_processes(state.system, *ids);
  record("wd.agg.proc_amount", processes.alive.size());
  const auto shown = [&](const ProcessIdentifier& id) {
    return listed && std::find(held.begin(), held.end(), id) == held.end();
  };

  // An announcement that could not be inspected may be a process alive now.
  apply_idle_rule(state, listed && scan.unseen.empty(), !processes.alive.empty());

  PassFacts facts{processor_counter_available(*state.counter_names)};
  Sums sums;
  std::vector<std::filesystem::path> alive_paths;
  alive_paths.reserve(processes.alive.size());
  for (const auto& process : processes.alive) {
    alive_paths.push_back(monitoring_path(process.process_identifier, dir));
    supervise(state, facts, process, alive_paths.back(), shown(process.process_identifier), sums);
  }
  record("wd.agg.cpu", sums.cpu);
  record("wd.agg.mem", sums.memory);

  for (const auto& id : processes.gone) forget(state, id, dir, shown(id) ? &scan : nullptr);
  // Files that forgetting their processes left while nothing could be listed.
  for (const auto& leftover : leftovers) remove_listed_file(scan, leftover);

  // Only what this scan listed: a file announced since is left for the next pass, and
  // nothing at all without a listing.
  remove_old_monitoring_files(scan, alive_paths);
}

void run_monitor_passes(MonitorState& state, std::uint64_t passes, std::chrono::nanoseconds pause,
                        const std::function<void()>& before_pass) {
  for (std::uint64_t i = 0; i < passes; ++i) {
    // Supervision ends with the exit that has begun elsewhere; this call only
    // waits for that exit to end the process.
    if (application::exit_begun()) application::exit_application(0);
    if (before_pass) before_pass();
    monitor_pass(state);
    std::this_thread::sleep_for(pause);
  }
}

void start_e2e_report(MonitorState& state, const std::filesystem::path& report_path) {
  log::debug(kTarget, "switching to e2e mode, reports are in {}", report_path.string());
  // Never through a final symlink, never waiting on a FIFO, and nothing but a regular
  // file: a device or another file behind the path is left untouched. A stale report
  // of an earlier run is emptied once the file is known to be one.
  auto file = platform::File::open(report_path,
                                   {.write = true, .create = true, .no_follow = true, .non_blocking = true});
  if (!file || !file->is_regular() || file->set_length(0)) application::fatal_stop("could not create report file");
  state.report = std::move(*file);
  state.settings = MonitorSettings::e2e();
}

}  // namespace quorent::watchdog_server
