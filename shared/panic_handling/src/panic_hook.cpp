#include "panic_handling/panic_hook.h"

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "analytics_event/analytics_event.h"
#include "backtrace.h"
#include "log/log.h"

namespace quorent::panic_handling {
namespace {

constexpr std::string_view kTarget = "panic_handling";
constexpr std::string_view kSendLoopThread = "analytics-send-loop";

struct QueueExitSeam {
  std::mutex mutex;
  std::function<void()> request;
};

QueueExitSeam& queue_exit_seam() {
  static auto* seam = new QueueExitSeam;
  return *seam;
}

// Renderings of the earlier stops, oldest first. A plain mutex: a stop raised while
// the hook runs aborts the process, so no stop can unwind through this guard.
struct PastMessages {
  std::mutex mutex;
  std::vector<std::string> texts;
};

PastMessages& past_messages() {
  static auto* past = new PastMessages;
  return *past;
}

bool logging_set_up() { return log::max_level() != log::LevelFilter::Off; }

}  // namespace

void install_panic_hook() {
  application::set_panic_hook([](const application::FatalStopInfo& info) { panic_hook(info); });
}

void set_request_queue_exit(std::function<void()> request) {
  QueueExitSeam& seam = queue_exit_seam();
  std::lock_guard<std::mutex> lock(seam.mutex);
  seam.request = std::move(request);
}

std::string render_fatal_stop_info(const application::FatalStopInfo& info) {
  return fmt::format(
      "FatalStopInfo {{ message: <opaque>, location: Location {{ file: \"{}\", line: {}, column: {} }}, "
      "can_unwind: {}, backtrace_suppressed: {} }}",
      info.location.file_name(), info.location.line(), info.location.column(), info.can_unwind,
      info.backtrace_suppressed);
}

void panic_hook(const application::FatalStopInfo& info) {
  panic_hook(info, application::current_thread_name() == "main");
}

void panic_hook(const application::FatalStopInfo& info, bool process_ends) {
  const std::string rendering = render_fatal_stop_info(info);
  if (logging_set_up()) log::error(kTarget, "{}, {}", rendering, capture_backtrace());

  auto event = analytics_event::AnalyticsEvent::create("process-panicked");
  if (info.fixed_text) event.properties["message"] = std::string(info.message);
  event.properties["payload"] = rendering;
  if (process_ends) {
    analytics_event::publish_event(std::move(event));
    std::function<void()> request_queue_exit;
    {
      QueueExitSeam& seam = queue_exit_seam();
      std::lock_guard<std::mutex> lock(seam.mutex);
      request_queue_exit = seam.request;
    }
    if (request_queue_exit) request_queue_exit();
  } else if (application::current_thread_name() == kSendLoopThread) {
    // The send loop cannot send while it stops; waiting for itself would only delay.
    analytics_event::publish_event(std::move(event));
  } else {
    // Ending the queue here would leave supervision without analytics for the rest
    // of the run.
    (void)analytics_event::publish_event_and_wait(std::move(event), kPanickedEventWait);
  }

  PastMessages& past = past_messages();
  std::lock_guard<std::mutex> lock(past.mutex);
  std::vector<std::string> texts = past.texts;
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
    if (logging_set_up()) log::error(kTarget, "past message: {}", *it);
  }
  texts.push_back(rendering);
  past.texts = std::move(texts);
}

}  // namespace quorent::panic_handling
