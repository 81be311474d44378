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

void install_panic_hook() { application::set_panic_hook(panic_hook); }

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
  const std::string rendering = render_fatal_stop_info(info);
  if (logging_set_up()) log::error(kTarget, "{}, {}", rendering, capture_backtrace());

  auto event = analytics_event::AnalyticsEvent::create("process-panicked");
  if (info.fixed_text) event.properties["message"] = std::string(info.message);
  event.properties["payload"] = rendering;
  analytics_event::publish_event(std::move(event));

  std::function<void()> request_queue_exit;
  {
    QueueExitSeam& seam = queue_exit_seam();
    std::lock_guard<std::mutex> lock(seam.mutex);
    request_queue_exit = seam.request;
  }
  if (request_queue_exit) request_queue_exit();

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
