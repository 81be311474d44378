#include "analytics/send_queue.h"

#include <algorithm>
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

// Everything the loop runs ends at the deadline; the slack covers the loop's own
// end on a loaded machine, after which the process ends without it. Within the
// reserve, so the exit still keeps its limit.
constexpr std::chrono::milliseconds kDrainWaitSlack{250};
static_assert(kDrainWaitSlack < kExitEndReserve);
// A send under way learns of a deadline set while it waits at its next look, up to
// a second later; a deadline that comes sooner than that still gets this long.
constexpr std::chrono::seconds kNoticeWait{2};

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
template <typename Step>
auto guarded(const Step& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::exception& e) {
    return tl::unexpected(Error::msg(std::string("exception while sending: ") + e.what()));
  }
}

void announce(const std::string& id) { (void)analytics_event::flushed_topic().send(id); }

// Announcements of handled events, in order. One may wait until the next post is
// under way, so that waking the waiting publishers overlaps that round trip
// instead of delaying it.
class Announcements {
 public:
  Announcements() = default;
  Announcements(const Announcements&) = delete;
  Announcements& operator=(const Announcements&) = delete;
  ~Announcements() {
    try {
      flush();
    } catch (const std::exception&) {
      // Out of memory while the loop ends: the waiting publisher's own bound ends its wait.
    }
  }

  void now(const std::string& id) {
    flush();
    announce(id);
  }
  void later(std::string id) {
    flush();
    pending_ = std::move(id);
  }
  void flush() {
    if (auto id = std::exchange(pending_, std::nullopt)) announce(*id);
  }

 private:
  std::optional<std::string> pending_;
};

}  // namespace

bool on_send_loop_thread() { return sending_thread; }

std::optional<std::chrono::steady_clock::time_point> exit_drain_deadline() {
  auto ticks = drain_deadline_ticks.load();
  if (ticks == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

EventSender EventSender::one_step(OneStep send) {
  return EventSender([](analytics_event::AnalyticsEvent&) { return tl::expected<std::string, Error>(std::string()); },
                     [send = std::move(send)](analytics_event::AnalyticsEvent& event, std::string,
                                              const std::function<void()>&) { return send(event); });
}

void send_loop(async_world::BlockingReceiver<analytics_event::AnalyticsEvent> receiver, const EventSender& send) {
  using analytics_event::AnalyticsEvent;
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

  // Set by the exit event or the end of the feed; the loop ends once nothing taken
  // is left.
  bool ended = false;
  auto accept = [&](async_world::BlockingReceiver<AnalyticsEvent>::Item& item) -> std::optional<AnalyticsEvent> {
    if (std::holds_alternative<async_world::Disconnected>(item)) {
      ended = true;
      return std::nullopt;
    }
    if (const auto* lag = std::get_if<async_world::TopicLag>(&item)) {
      // Ending here would silently lose every later event as well.
      log::warn(kTarget, "analytics queue fell behind and skipped {} events", lag->skipped);
      return std::nullopt;
    }
    auto& event = std::get<AnalyticsEvent>(item);
    if (event.kind == kQueueExitKind) {
      ended = true;
      return std::nullopt;
    }
    return std::move(event);
  };

  Announcements announcements;
  // The event taken while the previous post waited, and its body when it was
  // prepared then.
  std::optional<AnalyticsEvent> ahead;
  std::optional<tl::expected<std::string, Error>> ahead_body;
  // The event posted last, freed while the next post waits rather than before it.
  std::optional<AnalyticsEvent> finished;
  for (;;) {
    std::optional<AnalyticsEvent> event = std::exchange(ahead, std::nullopt);
    std::optional<tl::expected<std::string, Error>> body = std::exchange(ahead_body, std::nullopt);
    if (!event) {
      if (ended) return;
      auto item = receiver.recv();
      event = accept(item);
      if (!event) continue;
    }
    if (drain_deadline_passed()) {
      ++dropped;
      // A publisher waiting for this event must not wait for ever.
      announcements.now(event->id);
      continue;
    }
    if (!body) body = guarded([&] { return send.prepare(*event); });

    auto look_ahead = [&] {
      try {
        announcements.flush();
        finished.reset();
        while (!ended && !ahead) {
          auto item = receiver.try_recv();
          if (!item) return;
          ahead = accept(*item);
        }
        // An event that the drain will drop is not worth preparing.
        if (ahead && !drain_deadline_passed()) ahead_body = guarded([&] { return send.prepare(*ahead); });
      } catch (const std::exception&) {
        // Fails the event on the wire through the post's guard, which announces it.
        throw;
      } catch (...) {
        // A stop in an observer ends this thread; the event on the wire is done
        // with as far as its publisher is concerned.
        announcements.now(event->id);
        throw;
      }
    };
    tl::expected<void, Error> outcome =
        *body ? guarded([&] { return send.post(*event, std::move(**body), look_ahead); })
              : tl::expected<void, Error>(tl::unexpected(std::move(body->error())));
    if (ahead) {
      announcements.later(event->id);
      finished = std::move(event);
    } else {
      announcements.now(event->id);
    }
    if (!outcome && log::enabled(log::Level::Error)) {
      log::error(kTarget, "Failed to send analytics event, maximizing send backoff policy: Permanent({})",
                 outcome.error().debug_string());
    }
  }
}

void send_loop(async_world::BlockingReceiver<analytics_event::AnalyticsEvent> receiver) {
  send_loop(std::move(receiver),
            EventSender(prepare_event, [](analytics_event::AnalyticsEvent& event, std::string body,
                                          const std::function<void()>& while_waiting) {
              return post_event(event, std::move(body), http_requests::shared_http_client(), while_waiting);
            }));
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

namespace {

void request_queue_exit_by(std::chrono::steady_clock::time_point deadline) {
  SendQueue* queue = started_queue.load(std::memory_order_acquire);
  if (queue == nullptr) return;
  set_drain_deadline(deadline);
  analytics_event::publish_event(analytics_event::AnalyticsEvent::create(std::string(kQueueExitKind)));
  // The loop ends after the event it is sending now; waiting here would never end.
  if (on_send_loop_thread()) return;
  // Held for the whole wait, so a concurrent request returns only after it.
  auto thread = queue->send_loop_thread.lock();
  if (!thread->has_value()) return;
  // A deadline already past or close (an exit asked for long before it was seen)
  // still leaves a send under way the time to notice it and end.
  const auto wait_until =
      std::max(*exit_drain_deadline() + kDrainWaitSlack, std::chrono::steady_clock::now() + kNoticeWait);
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

}  // namespace

void request_queue_exit(std::chrono::milliseconds limit) {
  request_queue_exit_by(std::chrono::steady_clock::now() + limit);
}

void request_queue_exit() { request_queue_exit(kExitDrainTime); }

void queue_exit_callback() {
  // The drain's time counts from the moment the exit was asked for, which can lie
  // before this call (the exit signal is seen only at its next look).
  request_queue_exit_by(application::exit_requested_at().value_or(std::chrono::steady_clock::now()) +
                        kExitDrainTime);
}

}  // namespace quorent::analytics
