/*
 * Registers one process-wide observer whose regular provider copies stored default properties into
 * every event it accepts. It writes session and version properties with session_ and version_
 * prefixes, then global ones under their own names; the other provider adds nothing.
 * register_properties_observer_once uses a function-local static, so registration happens once
 * even when several threads call it.
 */
#include "analytics/properties_observer.h"

#include "analytics_event/registry.h"
#include "defaults/properties.h"
#include "no_properties.h"

namespace quorent::analytics {
namespace {

class StoredPropertiesProvider final : public analytics_event::PropertiesProvider {
 public:
  void provide(analytics_event::JsonMap& properties, const analytics_event::JsonMap&) override {
    stored_properties(properties);
  }
};

}  // namespace

void stored_properties(analytics_event::JsonMap& properties) {
  // Each source is read under its own lock, one after the other, and none is held
  // while the map is filled.
  for (const auto& [name, value] : defaults::get_session_properties()) properties["session_" + name] = value;
  // Version and global sets can be absent; session properties are iterated directly.
  if (auto version = defaults::get_version_properties()) {
    for (const auto& [name, value] : *version) properties["version_" + name] = value;
  }
  if (auto global = defaults::get_global_properties()) {
    // Global names go in unprefixed and last. For example, a global named session_id overwrites
    // the session property "id" written just above as session_id.
    for (const auto& [name, value] : *global) properties[name] = value;
  }
}

std::unique_ptr<analytics_event::PropertiesProvider> PropertiesObserver::properties_provider() const {
  return std::make_unique<StoredPropertiesProvider>();
}

std::unique_ptr<analytics_event::PropertiesProvider> PropertiesObserver::obfuscated_properties_provider() const {
  return std::make_unique<NoProperties>();
}

void register_properties_observer_once() {
  // The lambda runs during static initialization, which the language runs once even under
  // concurrent first calls.
  static const bool registered = [] {
    analytics_event::register_observer(std::make_unique<PropertiesObserver>());
    return true;
  }();
  (void)registered;
}

}  // namespace quorent::analytics
