#pragma once

// Named JSON values kept as files under a per-user application-data directory, so
// that the product's processes share them and find them again after a restart.
//
// Loading never fails towards the caller: it yields the value or nothing, and says
// why in at most one warning (target "defaults::object_storage"). Storing replaces
// the whole file at once (a private temporary file renamed over the object), so a
// reader in another process sees the old object or the new one, never a part.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "json/error.h"
#include "json/record.h"

namespace quorent::defaults {

// Which known folder is the base of an application directory.
enum class AppDataKind : std::uint8_t {
  RoamingAppData = 0,
  LocalAppData = 1,
  LocalAppDataShared = 2,
  ProgramData = 3,
  ProgramDataShared = 4,
};

// Where a family of objects lives: `<known folder>/<maker_dir>/<product_dir>/<dir_name>`
// (or `<data directory>/<dir_name>` with the data-location override), each object in
// the file `<name><suffix>` there.
struct ObjectStorage {
  std::string dir_name;
  std::string suffix;
  std::string_view product_dir;
  std::string_view maker_dir;
  AppDataKind app_data_kind = AppDataKind::RoamingAppData;
};

inline constexpr std::string_view kProductDir = "Quorent";
inline constexpr std::string_view kMakerDir = "Brimel";
inline constexpr std::string_view kObjectStorageLogTarget = "defaults::object_storage";

// {"defaults", ".prefs.json", "Quorent", "Brimel", roaming}.
ObjectStorage default_object_storage();
// {"com.quorent.data", "", "Quorent", "Brimel", roaming}: the installation time.
ObjectStorage install_time_object_storage();

enum class ObjectStoreErrorKind : std::uint8_t {
  NoAppDirectory,  // "Failed to get app directory"
  Io,              // the operating system's error
  TooLarge,        // an object above the size cap
};

struct ObjectStoreError {
  ObjectStoreErrorKind kind = ObjectStoreErrorKind::Io;
  std::error_code io;

  std::string text() const;
  friend bool operator==(const ObjectStoreError&, const ObjectStoreError&) = default;
};

// Objects are small; a file above this is not read (it cannot be ours).
inline constexpr std::uintmax_t kMaxObjectBytes = 4u << 20;

// A path component as it may stand on disk: ASCII letters and digits, " ", "-", "_"
// and a "." that is not first pass; every other character becomes "," + its code
// point in decimal + ",". A byte that is not part of valid UTF-8 counts as U+FFFD.
std::string safe_name(std::string_view name);

// The application directory of `storage`: with the data-location override the data
// directory unchanged (not created here); otherwise `<known folder>/<maker>/<product>`
// in safe form, created with its missing parents (0700). Nothing on any failure,
// without a log line.
std::optional<std::filesystem::path> app_directory(const ObjectStorage& storage);

// `<application directory>/<safe dir_name>/<safe name><suffix>`; NoAppDirectory
// when there is no application directory.
tl::expected<std::filesystem::path, ObjectStoreError> object_file_path(const ObjectStorage& storage,
                                                                       std::string_view name);

namespace detail {

// The object's whole text, read through an 8 KiB buffer. Nothing, without a log
// line, when the file is missing or cannot be opened (not a regular file among
// them); nothing with the warning when the path cannot be formed or the read fails.
std::optional<std::string> read_object_text(const ObjectStorage& storage, std::string_view name);
// Logs "Error parsing json file: " + the reader's error text.
void log_parse_error(const json::JsonReadError& error);

// What a store does between its steps; tests use it to fail a store after the
// temporary file was written.
struct StoreFaults {
  // Called with the temporary file's path once it is written and synced; an error
  // returned ends the store with that error.
  std::error_code (*after_temp_written)(const std::filesystem::path& temp) = nullptr;
};
void set_store_faults(const StoreFaults& faults);

}  // namespace detail

// Replaces the object's file with `text`, creating its directory (0700) when
// missing. The file is written under a private temporary name (0600) in the same
// directory, synced and renamed over the object; on any failure the temporary
// file is removed and the old object stays whole. A symbolic link at the object's
// path is replaced, never followed.
tl::expected<void, ObjectStoreError> store_object_text(const ObjectStorage& storage, std::string_view name,
                                                       std::string_view text);

// The object `name` read as one JSON value of type T (its record schema or a
// codec C), white space after it allowed, anything else "trailing characters".
template <class T, class C = json::Codec<T>>
std::optional<T> load_object(const ObjectStorage& storage, std::string_view name) {
  auto text = detail::read_object_text(storage, name);
  if (!text) return std::nullopt;
  auto value = json::from_text<T, C>(*text);
  if (!value) {
    detail::log_parse_error(value.error());
    return std::nullopt;
  }
  return std::move(*value);
}

// Writes the compact JSON form of `value` as the object `name`.
template <class T, class C = json::Codec<T>>
tl::expected<void, ObjectStoreError> store_object(const ObjectStorage& storage, std::string_view name,
                                                  const T& value) {
  return store_object_text(storage, name, json::to_compact_text<T, C>(value));
}

}  // namespace quorent::defaults
