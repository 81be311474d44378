#include "analytics_event/registry.h"
#include "global_config/co_pilot.h"
#include "global_config/lifecycle.h"
#include "global_config/observer.h"
#include "mock_fs/directories.h"
#include "platform/system_facts.h"

// The observer as the process registers it, over the process-wide sources.

namespace quorent::global_config {

namespace {

using Clock = std::chrono::system_clock;

// Every event looks at the file afresh: a heartbeat written just before the event
// is what the event reports.
std::optional<Clock::time_point> last_heartbeat_in_config_dir() {
  // When no config directory is known, no heartbeat time is reported rather than an error.
  auto dir = mock_fs::config_dir();
  return dir ? last_heartbeat_time(*dir) : std::nullopt;
}

class GlobalConfigProvider : public analytics_event::PropertiesProvider {
 public:
  void provide(JsonMap& properties, const JsonMap& context) override { global_config_properties(properties, context); }
};

class EmptyProvider : public analytics_event::PropertiesProvider {
 public:
  void provide(JsonMap&, const JsonMap&) override {}
};

}  // namespace

const ObserverSources& ObserverSources::process() {
  // A function-local static built on first call and never deleted, so the returned reference stays
  // valid for the rest of the process, teardown included.
  static const auto* sources = new ObserverSources{
      [] { return global_config_snapshot(); },
      [] { return observe_global_config(); },
      last_heartbeat_in_config_dir,
      [] { return Clock::now(); },
      [] {
        // The ternary fixes the lambda's return type as std::optional<std::uint64_t>, with nullopt
        // when the total is unknown.
        auto total = platform::total_memory_bytes();
        return total ? std::optional<std::uint64_t>(*total) : std::nullopt;
      },
      [](std::string_view client) { return global_config::detect_copilot(client); },
      &DecisionSources::process(),
  };
  return *sources;
}

std::unique_ptr<analytics_event::PropertiesProvider> GlobalConfigObserver::properties_provider() const {
  return std::make_unique<GlobalConfigProvider>();
}

std::unique_ptr<analytics_event::PropertiesProvider> GlobalConfigObserver::obfuscated_properties_provider() const {
  return std::make_unique<EmptyProvider>();
}

void register_global_config_observer() {
  analytics_event::register_observer(std::make_unique<GlobalConfigObserver>());
}

}  // namespace quorent::global_config
