#pragma once

// Named text properties the product attaches to its analytics events, in three
// sets: session properties (in memory for the life of the process), version
// properties (a stored object per product version) and global properties (a
// stored object other processes write; only read here).
//
// The process-wide store holds three locks and each operation takes exactly one
// of them, so no two are ever held together. The object locks reach no further
// than this process.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "application/sync.h"
#include "defaults/object_storage.h"
#include "json/record.h"

namespace quorent::defaults {

inline constexpr std::string_view kProductVersion = "4.240.0";
inline constexpr std::string_view kGlobalPropertiesObject = "global_properties";

using PropertyMap = std::map<std::string, std::string>;

// The content of the version-properties object.
struct VersionProperties {
  std::string version;
  PropertyMap properties;
  friend bool operator==(const VersionProperties&, const VersionProperties&) = default;
};

struct PropertyStore {
  // The session properties.
  application::Mutex<PropertyMap> session_properties;
  // Every read and every read-modify-write of the version-properties object.
  application::Mutex<std::monostate> version_lock;
  // Every read of the global-properties object.
  application::Mutex<std::monostate> global_lock;
};

// The process-wide store, created empty on first use and never destroyed.
PropertyStore& PROPERTIES();
// The same; the name under which first use creates it.
PropertyStore& init_properties_maps();

// Sets the session property `key`, replacing an earlier value.
void set_property(std::string_view key, std::string_view value);
void set_property_owned(std::string_view key, std::string&& value);

// A copy of the session properties, possibly empty.
PropertyMap get_session_properties();

// The persisted properties of this product version; nothing when the object is
// absent, unreadable or was written by another version.
std::optional<PropertyMap> get_version_properties();

// The map of the "global_properties" object; nothing when absent or unreadable.
std::optional<PropertyMap> get_global_properties();

// Stores `key` with `value` in the version-properties object, keeping its other
// entries (an unreadable object is replaced). Failures are dropped.
void set_version_property(std::string_view key, std::string_view value);

// "version_4.240.0_properties".
std::string version_object_name();

// The version-properties object `name` of `storage`, as `load_object` reads it.
// The caller holds `PROPERTIES().version_lock`.
std::optional<VersionProperties> load_version_properties(const ObjectStorage& storage, std::string_view name);

// A stored object read as a flat JSON object of texts (the "global_properties"
// form), as `load_object` reads it.
std::optional<PropertyMap> load_property_map(const ObjectStorage& storage, std::string_view name);

// Writes `record` as the object `name` of the default storage, compact:
// {"version":"4.240.0","properties":{...}}. The caller holds
// `PROPERTIES().version_lock`.
tl::expected<void, ObjectStoreError> write_version_properties(const VersionProperties& record, std::string_view name);

}  // namespace quorent::defaults

namespace quorent::json {
template <>
struct RecordSchema<defaults::VersionProperties> {
  static constexpr std::string_view name = "VersionProperties";
  static constexpr auto fields = std::make_tuple(field("version", &defaults::VersionProperties::version),
                                                 field("properties", &defaults::VersionProperties::properties));
};
}  // namespace quorent::json
