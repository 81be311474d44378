#include "analytics/send_queue.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "analytics/send_event.h"
#include "application/application.h"
#include "application/thread.h"
#include "log/log.h"
#include "panic_handling/panic_hook.h"

namespace quorent::analytics {
namespace {

constexpr std::string_view kTarget = "analytics::send_queue";

thread_local bool sending_thread = false;

// Set once the queue's thread runs; an exit request before that has no loop that
// could see its exit event.
std::atomic<SendQueue*> started_queue{nullptr};

// An exception from observer or provider code fails this event only.
tl::expected<void, Error> send_guarded(const EventSender& send, analytics_event::AnalyticsEvent& event) {
  try {
    return send(event);
  } catch (const std::exception& e) {
    return tl::unexpected(Error::msg(std::string("exception while sending: ") + e.what()));
  }
}

}  // namespace

bool on_send_loop_thread() { return sending_thread; }

void send_loop(async_world::BlockingReceiver<analytics_event::AnalyticsEvent> receiver, const EventSender& send) {
  sending_thread = true;
  struct Reset {
    ~Reset() { sending_thread = false; }
  } reset;
  for (;;) {
    auto item = receiver.recv();
    if (std::holds_alternative<async_world::Disconnected>(item)) return;
    if (const auto* lag = std::get_if<async_world::TopicLag>(&item)) {
      // Ending here would silently lose every later event as well.
      log::warn(kTarget, "analytics queue fell behind and skipped {} events", lag->skipped);
      continue;
    }
    auto& event = std::get<analytics_event::AnalyticsEvent>(item);
    if (event.kind == kQueueExitKind) return;

    auto outcome = send_guarded(send, event);
    (void)analytics_event::flushed_topic().send(event.id);
    if (!outcome && log::enabled(log::Level::Error)) {
      log::error(kTarget, "Failed to send analytics event, maximizing send backoff policy: Permanent({})",
                 outcome.error().debug_string());
    }
  }
}

void send_loop(async_world::BlockingReceiver<analytics_event::AnalyticsEvent> receiver) {
  send_loop(std::move(receiver), [](analytics_event::AnalyticsEvent& event) { return send_event(event); });
}

SendQueue& start_send_queue() {
  static std::once_flag once;
  static SendQueue* queue = nullptr;
  std::call_once(once, [] {
    auto* created = new SendQueue;
    application::register_exit_callback(queue_exit_callback);
    // The thread body must be copyable; the receiver is not.
    auto receiver = std::make_shared<async_world::BlockingReceiver<analytics_event::AnalyticsEvent>>(
        analytics_event::subscribe_analytics_events());
    {
      auto thread = created->send_loop_thread.lock();
      *thread = application::spawn_thread(std::string(kSendLoopThreadName),
                                          [receiver] { send_loop(std::move(*receiver)); });
    }
    panic_handling::set_request_queue_exit(request_queue_exit);
    queue = created;
    started_queue.store(created, std::memory_order_release);
  });
  return *queue;
}

void request_queue_exit() {
  SendQueue* queue = started_queue.load(std::memory_order_acquire);
  if (queue == nullptr) return;
  analytics_event::publish_event(analytics_event::AnalyticsEvent::create(std::string(kQueueExitKind)));
  // The loop ends after the event it is sending now; waiting here would never end.
  if (on_send_loop_thread()) return;
  // Held for the whole wait, so a concurrent request returns only after it.
  auto thread = queue->send_loop_thread.lock();
  if (!thread->has_value()) return;
  if ((*thread)->joinable()) (*thread)->join();
  thread->reset();
}

void queue_exit_callback() { request_queue_exit(); }

}  // namespace quorent::analytics
