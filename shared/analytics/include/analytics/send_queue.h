#pragma once

// The one consumer of "analytics_events": a thread that sends every event
// published after it subscribed, one at a time and in order, announces each id on
// "analytics_event_flushed", and drains at exit.

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>

#include <tl/expected.hpp>

#include "analytics/error.h"
#include "analytics_event/analytics_event.h"
#include "application/sync.h"
#include "async_world/event_bus.h"

namespace quorent::analytics {

// An event of this kind ends the send loop; it is neither sent nor announced.
inline constexpr std::string_view kQueueExitKind = "analytics-queue-exit-request";
inline constexpr std::string_view kSendLoopThreadName = "analytics-send-loop";

// The process-wide queue: the send-loop thread until the first exit request
// takes it to wait for it.
struct SendQueue {
  application::Mutex<std::optional<std::thread>> send_loop_thread;
  // Ready once the send loop has returned; lets an exit wait for it with a bound.
  std::shared_future<void> send_loop_ended;
};

// How long an exit may take in all, from its request to the process's end, however
// many events are queued.
inline constexpr std::chrono::milliseconds kExitDrainLimit{std::chrono::seconds(10)};
// The drain stops this much before that limit, so that what comes after it (the
// send loop's end, the join, the later exit callbacks, the process's end) fits
// within the limit on a loaded machine too.
inline constexpr std::chrono::milliseconds kExitEndReserve{500};
// How long sends may go on at exit: every send, prepare and token refresh the loop
// runs ends by then.
inline constexpr std::chrono::milliseconds kExitDrainTime = kExitDrainLimit - kExitEndReserve;

// Creates the queue on first call (later calls return it): registers the exit
// callback, subscribes to the events topic, starts the send loop and lets the
// panic hook drain it. Events published before the first call are never sent.
SendQueue& start_send_queue();

// Sending one event in two steps: `prepare` (enrichment, the body) and `post`.
// While a post waits for its answer, the loop prepares the next event already
// queued, so that the observers' work overlaps the round trip; events are still
// posted one at a time and in order.
struct EventSender {
  using Prepare = std::function<tl::expected<std::string, Error>(analytics_event::AnalyticsEvent&)>;
  using Post = std::function<tl::expected<void, Error>(analytics_event::AnalyticsEvent&, std::string body,
                                                         const std::function<void()>& while_waiting)>;
  Prepare prepare;
  Post post;

  EventSender(Prepare prepare_step, Post post_step) : prepare(std::move(prepare_step)), post(std::move(post_step)) {}

  // One step that does everything; nothing overlaps.
  using OneStep = std::function<tl::expected<void, Error>(analytics_event::AnalyticsEvent&)>;
  template <typename Send>
    requires std::is_invocable_r_v<tl::expected<void, Error>, Send&, analytics_event::AnalyticsEvent&>
  EventSender(Send send) : EventSender(one_step(OneStep(std::move(send)))) {}

 private:
  static EventSender one_step(OneStep send);
};

// Sends each event from `receiver` with `send` until the exit event arrives or the
// feed disconnects. A lag report or a failed send (also one that throws) is
// logged and the loop goes on.
void send_loop(async_world::BlockingReceiver<analytics_event::AnalyticsEvent> receiver, const EventSender& send);
// The same with the shared HTTPS client.
void send_loop(async_world::BlockingReceiver<analytics_event::AnalyticsEvent> receiver);

// Publishes the exit event, then waits until the send loop has handled every event
// published before it and ended. Returns at once when the queue was never started,
// when another request already waited, and on the send-loop thread itself.
//
// The drain is bounded: from the first request on, every send gets only the time
// left until `limit` has passed (a send under way is ended then too), and the
// events the loop takes after that moment are dropped with one warning naming how
// many. The wait itself gives up shortly after the limit. Without a limit, the
// drain's time `kExitDrainTime`.
void request_queue_exit(std::chrono::milliseconds limit);
void request_queue_exit();

// When the exit drain must be over; nothing while no exit has been requested.
std::optional<std::chrono::steady_clock::time_point> exit_drain_deadline();

// The exit callback registered by `start_send_queue`: the drain of
// `request_queue_exit`, with its time counted from the moment the application's
// exit was asked for.
void queue_exit_callback();

// True on a thread running `send_loop`.
bool on_send_loop_thread();

}  // namespace quorent::analytics
