/*
 * Owns the two process-wide topics and the publish path. A waiting publisher subscribes to the
 * flushed topic, sends the event on the events topic, then reads ids until its own arrives, a
 * deadline passes, or the receiver yields something other than an id. publish_event waits only for
 * flush-blocking events and ignores the outcome; publish_event_and_wait always waits, with a
 * deadline.
 */
#include <string>
#include <variant>

#include "analytics_event/analytics_event.h"
#include "application/fatal_stop.h"

namespace quorent::analytics_event {
namespace {

template <typename T>
const async_world::TopicSender<T>& process_topic(std::string_view name) {
  auto sender = async_world::get_or_create_topic<T>(std::string(name));
  // A topic that cannot be created or found is a fatal stop, so callers never see a missing
  // sender.
  if (!sender) application::fatal_stop_composed(sender.error().message);
  // Allocated and never deleted, so the reference kept by the function-local statics below stays
  // valid for the rest of the process, exit included.
  return *new async_world::TopicSender<T>(std::move(*sender));
}

}  // namespace

const async_world::TopicSender<AnalyticsEvent>& analytics_events_topic() {
  static const auto& topic = process_topic<AnalyticsEvent>(kAnalyticsEventsTopic);
  return topic;
}

const async_world::TopicSender<std::string>& flushed_topic() {
  static const auto& topic = process_topic<std::string>(kFlushedTopic);
  return topic;
}

async_world::BlockingReceiver<AnalyticsEvent> subscribe_analytics_events() {
  auto receiver = async_world::subscribe_blocking<AnalyticsEvent>(std::string(kAnalyticsEventsTopic));
  if (!receiver) application::fatal_stop_composed(receiver.error().message);
  return std::move(*receiver);
}

namespace {

// Sends the event and, when `wait`, waits for its id until the deadline (if any).
bool publish(AnalyticsEvent event, bool wait, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Copied before the event is moved into the send, since the wait compares against it afterwards.
  const std::string id = event.id;
  std::optional<async_world::BlockingReceiver<std::string>> confirmations;
  if (wait) {
    // Subscribed before the send, so the confirmation cannot pass unseen.
    auto receiver = async_world::subscribe_blocking<std::string>(std::string(kFlushedTopic));
    if (!receiver) application::fatal_stop_composed(receiver.error().message);
    confirmations.emplace(std::move(*receiver));
  }
  const bool reached = analytics_events_topic().send(std::move(event)).has_value();
  // No wait without a receiver, and none when the send reached no listener, as no send loop will
  // ever announce this id.
  if (!confirmations || !reached) return false;
  for (;;) {
    std::optional<async_world::BlockingReceiver<std::string>::Item> item;
    if (deadline) {
      item = confirmations->recv_until(*deadline);
      if (!item) return false;
    } else {
      item = confirmations->recv();
    }
    const auto* flushed = std::get_if<std::string>(&*item);
    // A lag may have swallowed our id, and disconnection ends every wait.
    if (flushed == nullptr) return false;
    // Confirmations of other events are skipped; only an exact match of this id ends the wait.
    if (*flushed == id) return true;
  }
}

}  // namespace

void publish_event(AnalyticsEvent event) {
  const bool wait = event.flush_blocking;
  publish(std::move(event), wait, std::nullopt);
}

bool publish_event_and_wait(AnalyticsEvent event, std::chrono::steady_clock::duration limit) {
  return publish(std::move(event), true, std::chrono::steady_clock::now() + limit);
}

}  // namespace quorent::analytics_event
