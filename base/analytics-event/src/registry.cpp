/*
 * Keeps the registry behind one reader-writer lock: writers hold it exclusively for a single
 * insertion, readers copy out what they need, and no observer code runs while it is held.
 */
#include "analytics_event/registry.h"

#include "application/sync.h"
#include "log/log.h"

namespace quorent::analytics_event {
namespace {

struct Registry {
  JsonMap global_property_map = JsonMap::object();
  std::vector<std::shared_ptr<const AnalyticsObserver>> observers;
};

application::RwLock<Registry>& analytics_registry() {
  // Heap-allocated and never destroyed, so threads still reading the registry while the process
  // ends never find it torn down.
  static auto* registry = new application::RwLock<Registry>;
  return *registry;
}

}  // namespace

void set_global_property(std::string key, JsonMap value) {
  auto registry = analytics_registry().write();
  registry->global_property_map[std::move(key)] = std::move(value);
}

void register_observer(std::unique_ptr<AnalyticsObserver> observer) {
  // The name is the observer's own code, so it is asked before the lock is taken.
  if (log::enabled(log::Level::Trace)) {
    log::trace("analytics_event", "Registering analytics observer: {}", observer->name());
  }
  // Shared ownership lets each snapshot keep the observers alive beyond the lock without copying
  // them.
  std::shared_ptr<const AnalyticsObserver> shared(std::move(observer));
  auto registry = analytics_registry().write();
  registry->observers.push_back(std::move(shared));
}

RegistrySnapshot registry_snapshot() {
  auto registry = analytics_registry().read();
  return RegistrySnapshot{registry->global_property_map, registry->observers};
}

std::optional<JsonMap> global_property(std::string_view key) {
  auto registry = analytics_registry().read();
  // Only an exact key match; the value is copied into the result before the read guard is
  // released.
  auto found = registry->global_property_map.find(key);
  if (found == registry->global_property_map.end()) return std::nullopt;
  return *found;
}

}  // namespace quorent::analytics_event
