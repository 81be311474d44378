#pragma once

// The process-wide analytics registry: global properties added to every event
// sent, and the observers the send path consults, in registration order. Nothing
// is ever removed.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics_event/analytics_event.h"
#include "analytics_event/observer.h"

namespace quorent::analytics_event {

// Stores the value under the key; a key set before keeps its position.
void set_global_property(std::string key, JsonMap value);

// Appends the observer. With trace logging on, logs its name first.
void register_observer(std::unique_ptr<AnalyticsObserver> observer);

// What the send path needs for one event, copied under the read lock so that no
// observer or provider runs while the registry is locked: observer code may then
// set properties or register observers itself.
struct RegistrySnapshot {
  JsonMap global_properties = JsonMap::object();
  std::vector<std::shared_ptr<const AnalyticsObserver>> observers;
};
RegistrySnapshot registry_snapshot();

// One global property, or nothing when it is not set.
std::optional<JsonMap> global_property(std::string_view key);

}  // namespace quorent::analytics_event
