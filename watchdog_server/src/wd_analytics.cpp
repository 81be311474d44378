#include "watchdog_server/wd_analytics.h"

#include <cmath>
#include <utility>

namespace quorent::watchdog_server {

std::string_view kind_text(WatchdogEventKind kind) {
  switch (kind) {
    case WatchdogEventKind::Start: return "wd_start";
    case WatchdogEventKind::Kill: return "wd_kill";
    case WatchdogEventKind::Watch: return "wd_watch";
    case WatchdogEventKind::Unwatch: return "wd_unwatch";
    case WatchdogEventKind::ExitOnIdle: return "wd_exitOnIdle";
    case WatchdogEventKind::Heartbeat: return "wd_heartbeat";
    case WatchdogEventKind::Error: return "wd_error";
  }
  return "wd_error";
}

AnalyticsEvent new_watchdog_event(WatchdogEventKind kind) {
  return AnalyticsEvent::create(std::string(kind_text(kind)));
}

AnalyticsEvent add_number_property(AnalyticsEvent event, std::string_view key, std::uint64_t value) {
  event.properties[std::string(key)] = value;
  return event;
}

AnalyticsEvent add_string_property(AnalyticsEvent event, std::string_view key, std::string value) {
  event.properties[std::string(key)] = std::move(value);
  return event;
}

AnalyticsEvent set_process_cpu(AnalyticsEvent event, float value) {
  if (std::isfinite(value)) {
    event.properties["wd.process.cpu"] = static_cast<double>(value);
  } else {
    event.properties["wd.process.cpu"] = nullptr;
  }
  return event;
}

AnalyticsEvent set_reason(AnalyticsEvent event, std::string_view text) {
  event.properties["wd.reason"] = std::string(text);
  return event;
}

EventPublisher default_event_publisher() { return &analytics_event::publish_event; }

}  // namespace quorent::watchdog_server
