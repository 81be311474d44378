#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "async_world/event_bus.h"

namespace quorent::analytics_event {

// Insertion-ordered: a second insertion under a key replaces the value in place.
using JsonMap = nlohmann::ordered_json;

struct AnalyticsEvent {
  // Lower-case hyphenated version-4 UUID text, fixed at creation.
  std::string id;
  bool flush_blocking = false;
  std::string kind;
  JsonMap properties = JsonMap::object();
  JsonMap obfuscated_properties = JsonMap::object();
  // Handed to the property providers of the send path; never sent.
  JsonMap context = JsonMap::object();

  // A fresh id, the kind, not flush-blocking, three empty maps.
  static AnalyticsEvent create(std::string kind);
};

// A new random version-4 UUID in hyphenated lower-case text.
std::string new_uuid_v4();

// The record for trace logs: "AnalyticsEvent { id: ..., ... }". Obfuscated
// properties and the context show their keys only, as they may hold secrets.
std::string debug_string(const AnalyticsEvent& event);

inline constexpr std::string_view kAnalyticsEventsTopic = "analytics_events";
inline constexpr std::string_view kFlushedTopic = "analytics_event_flushed";

// Hands the event to the analytics sender. Never fails towards the caller; an event
// published while nobody listens is dropped. A flush-blocking event waits until the
// send queue has announced its id on the flushed topic (or lost track of it).
void publish_event(AnalyticsEvent event);

// Publishes the event and waits, at most `limit`, until its id is announced on the
// flushed topic, whatever its flush-blocking flag says. False when nobody listened
// or the announcement did not come in time.
bool publish_event_and_wait(AnalyticsEvent event, std::chrono::steady_clock::duration limit);

// The process-wide sender of the events topic, which `publish_event` uses.
const async_world::TopicSender<AnalyticsEvent>& analytics_events_topic();

// A blocking receiver of every event published from now on. For the send queue.
async_world::BlockingReceiver<AnalyticsEvent> subscribe_analytics_events();

// The process-wide sender on which the send loop announces the id of each event it
// has handled.
const async_world::TopicSender<std::string>& flushed_topic();

}  // namespace quorent::analytics_event

template <>
struct fmt::formatter<quorent::analytics_event::AnalyticsEvent> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const quorent::analytics_event::AnalyticsEvent& event, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(quorent::analytics_event::debug_string(event), ctx);
  }
};
