#include "watchdog_server/entry.h"

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "analytics/analytics_metrics.h"
#include "analytics/send_params.h"
#include "analytics/send_queue.h"
#include "analytics_event/analytics_event.h"
#include "analytics_event/registry.h"
#include "application/application.h"
#include "application/thread.h"
#include "auth/token_refresh.h"
#include "global_config/config_watcher.h"
#include "global_config/state.h"
#include "locking/file_lock.h"
#include "log/log.h"
#include "log_buffer/log_buffer.h"
#include "panic_handling/panic_hook.h"
#include "platform/dir_entries.h"
#include "platform/process_limits.h"
#include "platform/unwaiting_output.h"
#include "process_setup/exit_signal.h"
#include "process_setup/logging.h"
#include "process_setup/process_arguments.h"
#include "quorent_http_api/tls_settings.h"
#include "wd_api/monitoring.h"
#include "watchdog_server/command_line.h"
#include "watchdog_server/monitor_loop.h"
#include "watchdog_server/watchdog_arguments.h"
#include "watchdog_server/wd_analytics.h"
#include "pass_lock.h"

namespace quorent::watchdog_server {
namespace {

constexpr std::string_view kEntryTarget = "WD_Quorent";
// Start-up steps after logging is set up, traced under a target that the level
// option reaches.
constexpr std::string_view kStartTarget = "watchdog_server";
constexpr std::size_t kLogBufferLines = 2000;

void write_all(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

CommandLineArguments parse_or_exit(const std::vector<std::string>& args) {
  auto parsed = parse_command_line(args);
  if (auto* exit = std::get_if<CommandLineExit>(&parsed)) {
    write_all(STDOUT_FILENO, exit->out);
    // An error on the command line ends the process, even when nobody reads it.
    if (!exit->err.empty()) (void)platform::UnwaitingOutput(STDERR_FILENO).write(exit->err);
    application::exit_application(exit->code);
  }
  return std::get<CommandLineArguments>(std::move(parsed));
}

void start_heartbeat() {
  log::trace("watchdog_server::wd_analytics", "starting heartbeat loop for watchdog");
  std::shared_ptr<analytics::MetricsRegistry> registry = METRICS_REGISTRY();
  analytics::install_metrics_recorder(*registry);
  analytics_event::register_observer(std::make_unique<analytics::MetricsObserver>(
      "wd_heartbeat", std::make_shared<analytics::MetricsPoller>(registry, analytics::MetricsFilter::all())));
  application::spawn_thread("", [] { heartbeat_loop(); }).detach();
}

[[noreturn]] void leave_as_refused(const std::filesystem::path& lock_path, const locking::Error& error) {
  log::debug(kEntryTarget, "got error while trying to lock {}: {}", lock_path.string(), error.text());
  log::info(kEntryTarget, "terminating because another watchdog is already running.");
  application::exit_application(0);
}

// An open that failed only because the lock file's directory is gone again: a peer
// or an installer clearing or moving the configuration folder, not an unusable lock
// file, and no sign of another watchdog either.
bool directory_vanished(const locking::Error& error) {
  return error.kind == locking::ErrorKind::OpenFailed &&
         (error.cause == std::errc::no_such_file_or_directory || error.cause == std::errc::not_a_directory);
}

// Runs `attempt` on the lock, the lock file's directory made first. A directory gone
// again between making it and opening the file is made again and the file opened
// again: each open meets the path at one moment, and a folder moved away and back
// again and again may be away at any one of them.
template <typename Attempt>
auto with_lock_directory(const std::filesystem::path& lock_path, Attempt&& attempt) {
  constexpr int kAttempts = 20;
  decltype(attempt()) outcome;
  for (int i = 0; i < kAttempts; ++i) {
    // A failure shows in the open that follows.
    (void)wd_api::make_monitoring_dir(lock_path.parent_path());
    outcome = attempt();
    if (outcome || !directory_vanished(outcome.error())) break;
  }
  return outcome;
}

// The lock file can vanish with its directory while the watchdog runs; a second
// watchdog would then lock a new file and both would supervise. Every pass makes
// sure the lock is on the file at the path, and leaves when another watchdog has it.
// When the lock still cannot be placed, whatever stands in the way (a file or a link
// where a folder belongs, a link loop), the old lock is kept, the pass runs and the
// next one tries again: a second watchdog cannot take a lock there either. `unplaced`
// spans passes so that a stretch of such passes costs one warning.
void renew_lock_or_leave(locking::HeldLock& lock, bool& unplaced) {
  auto renewed = with_lock_directory(lock.path(), [&] { return lock.renew(); });
  if (renewed) {
    if (std::exchange(unplaced, false)) log::info(kEntryTarget, "the lock {} is in place again", lock.path().string());
    return;
  }
  if (renewed.error().kind == locking::ErrorKind::AlreadyLocked) leave_as_refused(lock.path(), renewed.error());
  if (!std::exchange(unplaced, true)) {
    log::warn(kEntryTarget, "could not place the lock {} again: {}; keeping the lock held, trying before each pass",
              lock.path().string(), renewed.error().text());
  }
}

void supervise(locking::HeldLock& lock, const std::optional<std::filesystem::path>& report_file,
               const RunLimits& limits) {
  auto state = std::make_unique<MonitorState>();
  state->lock_in = [&lock](const platform::OpenDirectory& listed) { return place_lock_in_or_leave(lock, listed); };
  const auto before_pass = [&lock, unplaced = false]() mutable {
    renew_lock_or_leave(lock, unplaced);
    // After the lock, which may have made the folder again: inotify does not report
    // a folder above the configuration location moved away or replaced.
    global_config::recheck_config_folder();
  };
  if (report_file) {
    start_e2e_report(*state, *report_file);
    run_monitor_passes(*state, limits.e2e_passes, limits.pause, before_pass);
  } else {
    run_monitor_passes(*state, limits.normal_passes, limits.pause, before_pass);
  }
}

}  // namespace

std::error_code place_lock_in_or_leave(locking::HeldLock& lock, const platform::OpenDirectory& listed) {
  auto placed = lock.renew_in(listed);
  if (placed) return {};
  if (placed.error().kind == locking::ErrorKind::AlreadyLocked) leave_as_refused(lock.path(), placed.error());
  log::debug(kEntryTarget, "could not place the lock in {}: {}", listed.path().string(), placed.error().text());
  return placed.error().cause;
}

void watchdog_main(const std::vector<std::string>& args, const RunLimits& limits) {
  // Before anything is opened: a lock file or a configuration file given the number of
  // a closed standard error would receive the log lines.
  platform::open_closed_standard_streams();
  // A log reader that went away must cost a log line, not the process (and with it
  // the exit callbacks and the queued events).
  platform::ignore_broken_pipe_signal();
  // Descriptors are needed per supervised process and per connection; the soft
  // limit is often far below what the system allows.
  (void)platform::raise_open_file_limit();

  // From here on the exit-signal file can end the process at any moment.
  application::spawn_thread("", [] { process_setup::watch_exit_signal(); }).detach();

  CommandLineArguments command_line = parse_or_exit(args);

  if (command_line.tls_config) {
    quorent_http_api::store_tls_settings(quorent_http_api::tls_config_from_settings(*command_line.tls_config));
  }
  std::string notify_url = command_line.notify_url.value_or(std::string(analytics::default_notify_url()));

  panic_handling::install_panic_hook();

  // The send queue subscribes before "wd_start" is published, so the start event is sent.
  analytics::set_send_params_provider(auth::send_params_provider(notify_url));
  analytics::start_send_queue();

  analytics_event::publish_event(new_watchdog_event(WatchdogEventKind::Start));

  {
    auto buffer = std::make_shared<log_buffer::LogBuffer>(kLogBufferLines);
    process_setup::setup_logging(buffer, command_line.log_level, command_line.log_file_path,
                                 command_line.log_to_stderr);
  }

  set_client_properties(command_line.client, command_line.client_metadata);
  log::trace(kStartTarget, "global analytics properties set");
  process_setup::set_process_arguments(std::make_unique<WatchdogArguments>(command_line, notify_url));
  log::trace(kStartTarget, "process arguments stored");
  // Started after the arguments are stored: it ends by calling their handler.
  if (process_setup::process_arguments()->token_refresh_enabled()) {
    log::trace(kStartTarget, "starting token refresh");
    application::spawn_thread("", [] { auth::start_token_refresh(); }).detach();
  }

  {
    // Loaded here, before the heartbeat, so that a faulty configuration with
    // FAIL_ON_FAULTY_CONFIG ends the process before supervision begins.
    global_config::SharedGlobalConfig config = global_config::GLOBAL_CONFIG();
    log::trace(kStartTarget, "global config loaded");
    start_heartbeat();
  }

  const std::filesystem::path lock_path = wd_api::monitoring_dir() / "watchdog.lock";
  log::trace(kStartTarget, "taking watchdog lock {}", lock_path.string());
  // A start while the configuration folder is moved away or removed meets no lock
  // file, which says nothing of another watchdog: the lock is tried again.
  auto outcome = with_lock_directory(lock_path, [&] {
    return locking::FileLock(lock_path).with_lock(
        [&](locking::HeldLock& lock) { supervise(lock, command_line.report_file, limits); });
  });
  if (outcome) {
    // The lock is released; the exit callbacks send what the last passes published.
    application::exit_application(0);
  }
  const locking::Error& error = outcome.error();
  // A release that failed after the passes ends like a refused lock: the run itself
  // is over and succeeded.
  if (error.kind == locking::ErrorKind::AlreadyLocked || error.kind == locking::ErrorKind::UnlockFailed) {
    leave_as_refused(lock_path, error);
  }
  // The lock file itself is unusable: that must not look like success.
  log::error(kEntryTarget, "could not take the lock {}: {}", lock_path.string(), error.text());
  application::exit_application(1);
}

}  // namespace quorent::watchdog_server
