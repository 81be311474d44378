#pragma once

// The watchdog's own analytics events and how they are built.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "analytics/analytics_metrics.h"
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

// AnalyticsEvent { id: "...", flush_blocking: false, kind: "...", properties: {...},
// obfuscated_properties: {...}, context: {...} }
std::string debug_form(const AnalyticsEvent& event);

// The process-wide registry that the monitor pass records its aggregates into and the
// heartbeat reports from. Created on first use, never destroyed.
std::shared_ptr<analytics::MetricsRegistry> METRICS_REGISTRY();

inline constexpr std::chrono::seconds kHeartbeatPeriod{3600};

// Body of the heartbeat thread: one "wd_heartbeat" at once, then one per period, for
// the life of the process.
[[noreturn]] void heartbeat_loop(std::chrono::nanoseconds period = kHeartbeatPeriod,
                                 const EventPublisher& publish = default_event_publisher());

// Leaves through the application exit with code 0, so the exit callbacks (among them
// the analytics drain) still run.
[[noreturn]] void exit_on_idle();

}  // namespace quorent::watchdog_server
