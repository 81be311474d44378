#pragma once

// The "properties-observer": the product's stored analytics properties on events of
// the kind "heartbeat" (and on the "wildcard" consultation every observer serves).

#include <memory>
#include <string>
#include <string_view>

#include "analytics_event/analytics_event.h"
#include "analytics_event/observer.h"

namespace quorent::analytics {

// Inserts, read afresh: each session property as "session_<name>", each stored
// property of this product version as "version_<name>", then each stored global
// property under its own name. A later group's value wins on a clash and keeps the
// earlier place. Missing or unreadable sources add nothing.
void stored_properties(analytics_event::JsonMap& properties);

class PropertiesObserver final : public analytics_event::AnalyticsObserver {
 public:
  std::string name() const override { return "properties-observer"; }
  bool accepts(std::string_view kind) const override { return kind == "heartbeat"; }
  std::unique_ptr<analytics_event::PropertiesProvider> properties_provider() const override;
  std::unique_ptr<analytics_event::PropertiesProvider> obfuscated_properties_provider() const override;
};

// Registers one PropertiesObserver, the first time it runs in the process.
void register_properties_observer_once();

}  // namespace quorent::analytics
