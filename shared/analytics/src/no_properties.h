#pragma once

#include "analytics_event/observer.h"

namespace quorent::analytics {

// The provider of an observer that has nothing to add (every obfuscated-property
// provider of this program).
class NoProperties final : public analytics_event::PropertiesProvider {
 public:
  void provide(analytics_event::JsonMap&, const analytics_event::JsonMap&) override {}
};

}  // namespace quorent::analytics
