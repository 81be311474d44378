/*
 * Defines the defaults API for a build in which no application directory is ever found. Every path
 * lookup and every store fails with NoAppDirectory, reads of object text find nothing, property
 * setters do nothing and property getters return empty results. Because the loaders find no
 * object, the experiment configuration falls back to the hardcoded record. That record is cached
 * once per process and stays in place.
 */
#include "defaults/defaults.h"

namespace quorent::defaults {
// Objects in this storage are files named after the object with the ".prefs.json" suffix, inside a
// "defaults" subdirectory of the application directory.
ObjectStorage default_object_storage() { return {"defaults", ".prefs.json", kProductDir, kMakerDir}; }
// This storage uses no suffix, so the object name is the file name.
ObjectStorage install_time_object_storage() { return {"com.quorent.data", "", kProductDir, kMakerDir}; }
// Every error gives this same text, whatever its kind.
std::string ObjectStoreError::text() const { return "Failed to get app directory"; }
std::string safe_name(std::string_view name) { return std::string(name); }
// With no application directory, the path lookup below always fails with NoAppDirectory and an
// empty I/O error.
std::optional<std::filesystem::path> app_directory(const ObjectStorage&) { return std::nullopt; }
tl::expected<std::filesystem::path, ObjectStoreError> object_file_path(const ObjectStorage&, std::string_view) {
  return tl::unexpected(ObjectStoreError{ObjectStoreErrorKind::NoAppDirectory, {}});
}
namespace detail {
// No object text is ever found, so anything that loads through load_object finds nothing.
std::optional<std::string> read_object_text(const ObjectStorage&, std::string_view) { return std::nullopt; }
void log_parse_error(const json::JsonReadError&) {}
// Any fault hooks passed here are dropped.
void set_store_faults(const StoreFaults&) {}
}  // namespace detail
// Every store fails the same way as the path lookup.
tl::expected<void, ObjectStoreError> store_object_text(const ObjectStorage&, std::string_view, std::string_view) {
  return tl::unexpected(ObjectStoreError{ObjectStoreErrorKind::NoAppDirectory, {}});
}
PropertyStore& PROPERTIES() { return init_properties_maps(); }
// The store is created once and never destroyed, the same way as in the full implementation.
PropertyStore& init_properties_maps() {
  static auto* store = new PropertyStore;
  return *store;
}
// The setters here keep nothing, and the getters return an empty map or nullopt.
void set_property(std::string_view, std::string_view) {}
void set_property_owned(std::string_view, std::string&&) {}
PropertyMap get_session_properties() { return {}; }
std::optional<PropertyMap> get_version_properties() { return std::nullopt; }
std::optional<PropertyMap> get_global_properties() { return std::nullopt; }
void set_version_property(std::string_view, std::string_view) {}
// Returns a fixed name rather than one built from kProductVersion.
std::string version_object_name() { return "version_4.240.0_properties"; }
std::optional<VersionProperties> load_version_properties(const ObjectStorage& s, std::string_view n) {
  return load_object<VersionProperties>(s, n);
}
std::optional<PropertyMap> load_property_map(const ObjectStorage& s, std::string_view n) {
  return load_object<PropertyMap>(s, n);
}
tl::expected<void, ObjectStoreError> write_version_properties(const VersionProperties& r, std::string_view n) {
  return store_object(default_object_storage(), n, r);
}
json::Result<void> ActionCodec::read(json::TextReader&, Action&) { return json::fail("unimplemented"); }
json::Result<void> ActionCodec::read(const nlohmann::ordered_json&, Action&) { return json::fail("unimplemented"); }
void ActionCodec::write(json::JsonWriter& w, const Action&) { w.null(); }
// A source of Hardcoded marks this record as the built-in default rather than one read from an
// object.
Configuration fallback_experiment_config() {
  Configuration c;
  c.experiment = "default";
  c.variation = "GA";
  c.experiment_source = ExperimentSource::Hardcoded;
  return c;
}
std::optional<Configuration> load_experiment_config() {
  // Returns nullopt when the active experiment object is missing or does not parse.
  return load_object<Configuration>(default_object_storage(), kActiveExperimentObject);
}
Configuration load_experiment_config_or_default() {
  auto c = load_experiment_config();
  // The loaded record is moved out of the optional; the fallback is used only when loading failed.
  return c ? std::move(*c) : fallback_experiment_config();
}
// The first call loads the configuration once. Readers then take a shared snapshot through the
// atomic, without a lock. Nothing in this file stores a new record, so every caller gets the same
// one.
std::atomic<std::shared_ptr<const Configuration>>& EXPERIMENT_CONFIGURATION() {
  static auto* cache = new std::atomic<std::shared_ptr<const Configuration>>(
      std::make_shared<const Configuration>(load_experiment_config_or_default()));
  return *cache;
}
// Shared ownership keeps a record alive for as long as any caller still holds it.
std::shared_ptr<const Configuration> current_experiment_config() { return EXPERIMENT_CONFIGURATION().load(); }
// No flag lookup ever finds a flag.
std::optional<Parameter> experiment_flag(std::string_view) { return std::nullopt; }
}  // namespace quorent::defaults
