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

// Steady-clock ticks of the drain deadline; zero while no exit was requested.
std::atomic<std::chrono::steady_clock::rep> drain_deadline_ticks{0};

// Sends under way end about once a second after the deadline; the wait allows that.
constexpr std::chrono::seconds kDrainWaitSlack{2};

void set_drain_deadline(std::chrono::steady_clock::time_point deadline) {
  auto ticks = deadline.time_since_epoch().count();
  if (ticks == 0) ticks = 1;
  auto current = drain_deadline_ticks.load();
  // The earliest request decides: a later one cannot extend the drain.
  while ((current == 0 || ticks < current) && !drain_deadline_ticks.compare_exchange_weak(current, ticks)) {
  }
}

bool drain_deadline_passed() {
  auto deadline = exit_drain_deadline();
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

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

std::optional<std::chrono::steady_clock::time_point> exit_drain_deadline() {
  auto ticks = drain_deadline_ticks.load();
  if (ticks == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

void send_loop(async_world::BlockingReceiver<analytics_event::AnalyticsEvent> receiver, const EventSender& send) {
  sending_thread = true;
  struct Reset {
    ~Reset() { sending_thread = false; }
  } reset;
  std::uint64_t dropped = 0;
  struct ReportDropped {
    const std::uint64_t& dropped;
    ~ReportDropped() {
      if (dropped > 0) {
        log::warn(kTarget, "exit drain deadline passed: {} queued analytics events dropped", dropped);
      }
    }
  } report_dropped{dropped};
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
    if (drain_deadline_passed()) {
      ++dropped;
      // A publisher waiting for this event must not wait for ever.
      (void)analytics_event::flushed_topic().send(event.id);
      continue;
    }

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
    auto ended = std::make_shared<std::promise<void>>();
    created->send_loop_ended = ended->get_future().share();
    {
      auto thread = created->send_loop_thread.lock();
      *thread = application::spawn_thread(std::string(kSendLoopThreadName), [receiver, ended] {
        struct Ended {
          std::promise<void>& promise;
          ~Ended() { promise.set_value(); }
        } mark{*ended};
        send_loop(std::move(*receiver));
      });
    }
    panic_handling::set_request_queue_exit([] { request_queue_exit(); });
    queue = created;
    started_queue.store(created, std::memory_order_release);
  });
  return *queue;
}

void request_queue_exit(std::chrono::milliseconds limit) {
  SendQueue* queue = started_queue.load(std::memory_order_acquire);
  if (queue == nullptr) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  set_drain_deadline(deadline);
  analytics_event::publish_event(analytics_event::AnalyticsEvent::create(std::string(kQueueExitKind)));
  // The loop ends after the event it is sending now; waiting here would never end.
  if (on_send_loop_thread()) return;
  // Held for the whole wait, so a concurrent request returns only after it.
  auto thread = queue->send_loop_thread.lock();
  if (!thread->has_value()) return;
  const auto wait_until = *exit_drain_deadline() + kDrainWaitSlack;
  if (queue->send_loop_ended.valid() &&
      queue->send_loop_ended.wait_until(wait_until) != std::future_status::ready) {
    // Something the loop runs ignores the deadline; the process ends without it.
    log::warn(kTarget, "the analytics send loop did not end within the exit drain deadline");
    (*thread)->detach();
    thread->reset();
    return;
  }
  if ((*thread)->joinable()) (*thread)->join();
  thread->reset();
}

void request_queue_exit() { request_queue_exit(kExitDrainLimit); }

void queue_exit_callback() { request_queue_exit(); }

}  // namespace quorent::analytics
