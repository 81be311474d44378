#pragma once

// One supervision pass over the announced processes, the state kept between passes,
// and the bounded run of passes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/dir_entries.h"
#include "platform/file.h"
#include "watchdog_server/files_watcher.h"
#include "watchdog_server/moving_average.h"
#include "watchdog_server/perf_counters.h"
#include "watchdog_server/wd_system.h"

namespace quorent::watchdog_server {

struct MonitorSettings {
  // Units of 1000 bytes; a memory figure greater than this kills.
  std::uint64_t memory_limit = 0;
  // A monitoring file touched fewer whole seconds ago than this is fresh.
  std::uint64_t fresh_seconds = 0;
  // Samples of every new moving average.
  std::uint64_t average_window = 0;
  // The watchdog leaves when idle for longer than this.
  std::uint64_t max_idle_seconds = 0;
  // No kill check while a process has been watched for fewer whole seconds.
  std::uint64_t grace_seconds = 0;
  // Processor cores; a greater average kills when the file is stale.
  float cpu_threshold = 0;

  // Supervision of a real installation.
  static MonitorSettings normal();
  // The end-to-end report mode: tight limits, so a test can provoke every rule at once.
  static MonitorSettings e2e();

  friend bool operator==(const MonitorSettings&, const MonitorSettings&) = default;
};

// Writes the whole text straight to the report file (no buffer, so nothing is lost
// when the process ends with _exit), repeating writes that a signal interrupted or
// cut short. Any other failure, a write that takes no byte included, is a fatal stop
// ("could not write to report file").
void write_report_line(platform::File& file, std::string_view text);

// Shortest decimal text that reads back as the same float, never with an exponent:
// 1.0 is "1", 0.1 is "0.1", 1e20 is "100000000000000000000".
std::string float_text(float value);

// Everything a pass remembers between passes. Belongs to the thread that runs the
// passes; the seams default to the running system.
struct MonitorState {
  explicit MonitorState(MonitorSettings settings = MonitorSettings::normal(),
                        MonotonicClock clock = steady_clock_now());

  MonitorSettings settings;
  // Present in report mode only.
  std::optional<platform::File> report;
  FilesWatcher watched_files;
  // Also holds the event publisher and the kill seams.
  WdSystem system;
  // Keyed by "<pid>-<name>".
  std::unordered_map<std::string, MovingAverage> moving_averages;
  // When a listing first found nothing alive; none while something is, or while
  // nothing can be listed.
  std::optional<std::chrono::steady_clock::time_point> idle_since;

  // Resolved at the start of every pass, which makes the directory when missing.
  std::function<std::filesystem::path()> monitoring_dir;
  // How the listing looks at each file it names.
  EntryInspector inspect_entry = watchdog_server::inspect_entry;
  // Set while passes cannot make or list it: warned about once per stretch.
  bool monitoring_dir_unusable = false;
  // Processes found ended while the directory could not be listed, or while the entry
  // that may be their file could not be inspected, their files left where they were:
  // the first listing that shows such a file removes it without reporting the process
  // again.
  std::vector<ProcessIdentifier> ended_unlisted;
  // Asked afresh at every use of a processor or memory figure.
  const CounterNameSource* counter_names;
  // Idle time and grace periods are measured on it, never on the wall clock.
  MonotonicClock clock;
  // Places the lock the passes run under on the lock file of a directory just
  // listed, through its descriptor: a listing is acted on only then. Gives the cause
  // when it cannot; leaves the process when another watchdog holds that file. Empty
  // where no lock is held.
  std::function<std::error_code(const platform::OpenDirectory& listed)> lock_in;
};

// One pass: scan, look up, watch, sample, kill, forget, clean up, record the
// aggregates; leaves the process (exit code 0) once idle for longer than the limit.
// A monitoring directory that cannot be made or listed, or in which no file of
// interest can be inspected, is no evidence that anything went: the pass looks up by
// pid the processes alive at the previous pass, removes no file, and does not count
// towards idleness. An entry that cannot be inspected in a listing that otherwise
// works affects only itself: a process whose name it reads as is looked up by pid the
// same way and keeps its file, the other entries count as usual, and while the entry
// reads as any announcement no idle time counts. Fatal stop: "could not write to
// report file".
void monitor_pass(MonitorState& state);

// Runs `passes` passes with `pause` after each one, the last included, calling
// `before_pass` (when given) ahead of each. Once an exit has begun no pass starts:
// the call waits for that exit to end the process.
void run_monitor_passes(MonitorState& state, std::uint64_t passes, std::chrono::nanoseconds pause,
                        const std::function<void()>& before_pass = {});

// Switches the state to report mode: empties the regular file at `report_path`
// (creating it when missing), makes it the state's report and takes the e2e
// settings. A file that cannot be created, a symlink, a FIFO, a device or anything
// else but a regular file is a fatal stop ("could not create report file").
void start_e2e_report(MonitorState& state, const std::filesystem::path& report_path);

}  // namespace quorent::watchdog_server
