#pragma once

// The "Global Config" analytics observer: some thirty properties derived from the
// shared configuration, added to every event the send loop sends. It runs on the
// send loop for every event, so it reads no file beyond one stat of
// "last_heartbeat"; the Copilot detection is cached for the process.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "analytics_event/observer.h"
#include "global_config/decisions.h"
#include "global_config/state.h"

namespace quorent::global_config {

inline constexpr std::string_view kGlobalConfigObserverName = "Global Config";
inline constexpr std::string_view kLastHeartbeatFileName = "last_heartbeat";

// The last-write time of the regular file "last_heartbeat" in `config_dir`.
std::optional<std::chrono::system_clock::time_point> last_heartbeat_time(const std::filesystem::path& config_dir);

// 9, from the hub version text fixed in the program.
std::uint64_t HUB_VERSION();

// What the properties are made from. `process()` is the real process.
struct ObserverSources {
  std::function<std::shared_ptr<const GlobalConfig>()> snapshot;
  std::function<ObservedConfig()> observe;
  // The last-write time of "last_heartbeat" in the configuration directory.
  std::function<std::optional<std::chrono::system_clock::time_point>()> last_heartbeat;
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<std::optional<std::uint64_t>()> total_memory_bytes;
  std::function<bool(std::string_view)> detect_copilot;
  const DecisionSources* decisions = nullptr;

  static const ObserverSources& process();
};

// {name: value}.
JsonMap single_entry_object(std::string_view name, std::string_view value);

// Adds the observer's entries to `properties` in their fixed order. `context` is not read.
void global_config_properties(JsonMap& properties, const JsonMap& context,
                              const ObserverSources& sources = ObserverSources::process());

class GlobalConfigObserver : public analytics_event::AnalyticsObserver {
 public:
  std::string name() const override { return std::string(kGlobalConfigObserverName); }
  bool accepts(std::string_view) const override { return true; }
  std::unique_ptr<analytics_event::PropertiesProvider> properties_provider() const override;
  std::unique_ptr<analytics_event::PropertiesProvider> obfuscated_properties_provider() const override;
};

}  // namespace quorent::global_config
