#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "analytics_event/analytics_event.h"

namespace quorent::analytics_event {

class PropertiesProvider {
 public:
  virtual ~PropertiesProvider() = default;
  // Adds entries to the properties being built; `context` is the event's context.
  virtual void provide(JsonMap& properties, const JsonMap& context) = 0;
};

class AnalyticsObserver {
 public:
  virtual ~AnalyticsObserver() = default;
  virtual std::string name() const = 0;
  virtual bool accepts(std::string_view kind) const = 0;
  virtual std::unique_ptr<PropertiesProvider> properties_provider() const = 0;
  virtual std::unique_ptr<PropertiesProvider> obfuscated_properties_provider() const = 0;
};

}  // namespace quorent::analytics_event
