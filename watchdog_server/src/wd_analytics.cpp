/*
 * Builds the watchdog's analytics events by tagging each kind with its event name and chaining
 * property setters that take an event by value and return it. It also supplies the default
 * publisher, a process-wide metrics registry, a heartbeat loop and the idle exit.
 */
#include "watchdog_server/wd_analytics.h"

#include <cmath>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "application/application.h"
#include "log/log.h"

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
  // Reached only for a value outside the listed enumerators.
  return "wd_error";
}

AnalyticsEvent new_watchdog_event(WatchdogEventKind kind) {
  return AnalyticsEvent::create(std::string(kind_text(kind)));
}

// Each setter takes and returns the event, so calls nest, as in
// set_reason(new_watchdog_event(kind), text).
AnalyticsEvent add_number_property(AnalyticsEvent event, std::string_view key, std::uint64_t value) {
  event.properties[std::string(key)] = value;
  return event;
}

AnalyticsEvent add_string_property(AnalyticsEvent event, std::string_view key, std::string value) {
  event.properties[std::string(key)] = std::move(value);
  return event;
}

// JSON has no NaN or infinity, so a non-finite reading is stored as null.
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

// The id and kind go through JSON so they print quoted and escaped.
std::string debug_form(const AnalyticsEvent& event) {
  return fmt::format(
      "AnalyticsEvent {{ id: {}, flush_blocking: {}, kind: {}, properties: {}, obfuscated_properties: {}, "
      "context: {} }}",
      nlohmann::json(event.id).dump(), event.flush_blocking, nlohmann::json(event.kind).dump(),
      event.properties.dump(), event.obfuscated_properties.dump(), event.context.dump());
}

// The heap pointer is never deleted, so the registry outlives static destruction; each call
// returns another shared_ptr to the same registry.
std::shared_ptr<analytics::MetricsRegistry> METRICS_REGISTRY() {
  // A function-local static is initialised once even under concurrent first calls.
  static auto* registry = new std::shared_ptr<analytics::MetricsRegistry>(
      std::make_shared<analytics::MetricsRegistry>());
  return *registry;
}

// Never returns and blocks its caller's thread; the first heartbeat is sent at once, then one
// after each period.
void heartbeat_loop(std::chrono::nanoseconds period, const EventPublisher& publish) {
  for (;;) {
    auto event = new_watchdog_event(WatchdogEventKind::Heartbeat);
    log::trace("watchdog_server::wd_analytics", "sending heartbeat {}", debug_form(event));
    publish(std::move(event));
    std::this_thread::sleep_for(period);
  }
}

// Exits with status 0.
void exit_on_idle() { application::exit_application(0); }

}  // namespace quorent::watchdog_server
