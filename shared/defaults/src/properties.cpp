/*
 * Keeps one process-wide property store with three kinds of properties. Session properties live
 * only in memory and are guarded by the store's own lock. Version and global properties are
 * persisted through the default object storage and are loaded again on every call, each under its
 * own lock. Version properties count only when the stored version text equals kProductVersion.
 * set_version_property loads the object, changes one key and stores the whole object again under
 * the version lock, so setters in this process do not lose each other's keys.
 */
#include "defaults/properties.h"

#include <utility>

namespace quorent::defaults {

// Function-local static initialisation runs once even when several threads call this first at the
// same time, so every caller gets the same store.
PropertyStore& init_properties_maps() {
  // Never destroyed: threads may still read properties while the process ends.
  static auto* store = new PropertyStore;
  return *store;
}

// Every accessor in this file reaches the store through here, so the store is created by whichever
// call comes first.
PropertyStore& PROPERTIES() { return init_properties_maps(); }

// The view is copied into an owned string before it is moved into the map.
void set_property(std::string_view key, std::string_view value) { set_property_owned(key, std::string(value)); }

void set_property_owned(std::string_view key, std::string&& value) {
  // The lock is held only while the map is changed. insert_or_assign replaces the value of an
  // existing key, so the last set of a key wins.
  auto session = PROPERTIES().session_properties.lock();
  session->insert_or_assign(std::string(key), std::move(value));
}

PropertyMap get_session_properties() {
  // Returns a copy made while the lock is held, so the caller can read it without the lock. Later
  // sets do not show up in that copy.
  auto session = PROPERTIES().session_properties.lock();
  return *session;
}

// The object name depends only on the version text. For example, a version text of "1.2" gives
// "version_1.2_properties", so each product version reads and writes its own object.
std::string version_object_name() { return "version_" + std::string(kProductVersion) + "_properties"; }

std::optional<VersionProperties> load_version_properties(const ObjectStorage& storage, std::string_view name) {
  // Returns nullopt when the object cannot be found or parsed.
  return load_object<VersionProperties>(storage, name);
}

std::optional<PropertyMap> load_property_map(const ObjectStorage& storage, std::string_view name) {
  return load_object<PropertyMap>(storage, name);
}

tl::expected<void, ObjectStoreError> write_version_properties(const VersionProperties& record,
                                                              std::string_view name) {
  // Always writes to the default storage, unlike the loaders, which take the storage as a
  // parameter.
  return store_object(default_object_storage(), name, record);
}

std::optional<PropertyMap> get_version_properties() {
  // Taking the version lock keeps this read from running in the middle of set_version_property's
  // load-and-store.
  auto guard = PROPERTIES().version_lock.lock();
  auto loaded = load_version_properties(default_object_storage(), version_object_name());
  // An object written under another version text, such as "x", counts as having no version
  // properties.
  if (!loaded || loaded->version != kProductVersion) return std::nullopt;
  return std::move(loaded->properties);
}

std::optional<PropertyMap> get_global_properties() {
  // This is a separate lock from the version lock, so global and version reads do not wait for
  // each other.
  auto guard = PROPERTIES().global_lock.lock();
  return load_property_map(default_object_storage(), kGlobalPropertiesObject);
}

void set_version_property(std::string_view key, std::string_view value) {
  auto guard = PROPERTIES().version_lock.lock();
  // The name is computed once and used for both the load and the store, so both touch the same
  // object.
  const std::string name = version_object_name();
  // A loaded object keeps its version text, whatever it is; an unreadable one is
  // replaced by a fresh object for this version.
  auto record = load_version_properties(default_object_storage(), name)
                    .value_or(VersionProperties{std::string(kProductVersion), {}});
  // Since a loaded record keeps its own version text, setting a key on an object with a different
  // version updates it, but get_version_properties still returns nothing for that object.
  record.properties.insert_or_assign(std::string(key), std::string(value));
  (void)write_version_properties(record, name);
}

}  // namespace quorent::defaults
