#pragma once

// The watchdog's own analytics events and how they are built.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "analytics_event/analytics_event.h"

namespace quorent::watchdog_server {

using analytics_event::AnalyticsEvent;

enum class WatchdogEventKind : std::uint8_t {
  Start = 0,
  Kill = 1,
  Watch = 2,
  Unwatch = 3,
  ExitOnIdle = 4,
  Heartbeat = 5,
  Error = 6,
};

// "wd_start", "wd_kill", "wd_watch", "wd_unwatch", "wd_exitOnIdle", "wd_heartbeat",
// "wd_error".
std::string_view kind_text(WatchdogEventKind kind);

// A fresh id, the kind's text, empty maps, not flush-blocking.
AnalyticsEvent new_watchdog_event(WatchdogEventKind kind);

// Each builder sets one entry of `properties`: a new key goes last, an existing key
// keeps its place and takes the new value.
AnalyticsEvent add_number_property(AnalyticsEvent event, std::string_view key, std::uint64_t value);
AnalyticsEvent add_string_property(AnalyticsEvent event, std::string_view key, std::string value);
// "wd.process.cpu": the float widened to a double; null when infinite or not a number.
AnalyticsEvent set_process_cpu(AnalyticsEvent event, float value);
// "wd.reason".
AnalyticsEvent set_reason(AnalyticsEvent event, std::string_view text);

// Where built events go. Tests replace it to see what would have been published.
using EventPublisher = std::function<void(AnalyticsEvent)>;
EventPublisher default_event_publisher();

}  // namespace quorent::watchdog_server
