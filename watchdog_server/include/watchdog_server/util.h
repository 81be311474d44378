#pragma once

// The monitoring directory as the supervised processes fill it: one "<pid>-<name>"
// file per process, touched while the process lives.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "platform/dir_entries.h"

namespace quorent::watchdog_server {

struct ProcessIdentifier {
  std::string name;
  std::uint32_t pid = 0;
  // The monitoring file that announced the process. Not part of the identity: a file
  // name with a second hyphen gives a key that is not the file's name, and it is the
  // announcing file that must be watched, timed and kept.
  std::filesystem::path file;
  // The announcing file's modification time as the scan read it; nothing when the
  // identifier did not come from a scan. Not part of the identity either.
  std::optional<std::chrono::system_clock::time_point> modified = std::nullopt;

  // "<pid>-<name>".
  std::string key() const;

  friend bool operator==(const ProcessIdentifier& a, const ProcessIdentifier& b) {
    return a.pid == b.pid && a.name == b.name;
  }
};

struct ProcessIdentifierHash {
  std::size_t operator()(const ProcessIdentifier& id) const;
};

// ProcessIdentifier { name: "<escaped name>", pid: <pid> }
std::string debug_form(const ProcessIdentifier& id);
// [<item>, <item>]
std::string debug_form(const std::vector<ProcessIdentifier>& ids);

// A text that is equal for two paths exactly when the paths are equal component by
// component (runs of separators count as one), for hashing paths.
std::string path_components_key(const std::filesystem::path& path);

// The announcing file when known, else the monitoring directory joined with the key.
std::filesystem::path monitoring_path(const ProcessIdentifier& id,
                                      const std::filesystem::path& monitoring_dir);

// The scan's reading of a file name: "<pid>-<name>[-anything]" with an ASCII decimal
// pid (optional "+", at most 4294967295). Names that are not UTF-8 or hold control
// characters are refused. `file` is left empty.
std::optional<ProcessIdentifier> parse_monitoring_file_name(std::string_view name);

// The clean-up's reading: the first part (possibly empty) is all Unicode numeric
// characters and the second starts with "Quorent".
bool is_product_monitoring_file_name(std::string_view name);

// One listing of the monitoring directory: the identifiers a pass looks up, and the
// product monitoring files its clean-up may delete, each as the listing found it.
struct MonitoringScan {
  struct ProductFile {
    std::string name;
    platform::EntryStat stat;
  };

  std::filesystem::path dir;
  // Kept open so that the clean-up removes from the very directory that was listed.
  std::optional<platform::OpenDirectory> directory;
  // Wall-clock time before the listing began.
  std::chrono::system_clock::time_point started;
  std::vector<ProcessIdentifier> ids;
  std::vector<ProductFile> product_files;
  // Entries that could not be inspected, other than ones gone since the listing.
  std::vector<std::error_code> entry_errors;
  // What the names of those entries read as: announcements the listing names but
  // could not look at, so that neither the process nor its going can be seen. Each
  // with its file and no time.
  std::vector<ProcessIdentifier> unseen;
  // Why the directory could not be listed, or why nothing in it could be looked at;
  // the scan then holds no identifier and no file.
  std::error_code error;
};

// Looks at one entry of the listed directory without following a link; tests replace
// it to fail a chosen entry.
using EntryInspector = std::function<tl::expected<platform::EntryStat, std::error_code>(
    const platform::OpenDirectory& directory, std::string_view name)>;
tl::expected<platform::EntryStat, std::error_code> inspect_entry(const platform::OpenDirectory& directory,
                                                                 std::string_view name);

// Identifiers of the regular files of the monitoring directory whose names read as
// above, in listing order, each with its file's modification time; a second file with
// the same key is left out. A missing directory lists as empty, and so does one that
// cannot be listed, with the reason in `error`. So does one in which some entry could
// not be inspected while no announcement or product file could: a folder its user may
// read but not search fails them all, and its only announcement failing looks the
// same. Where the listing gives kinds, only those files are looked at, never
// "watchdog.lock"; elsewhere every entry is. An entry that fails beside one that could
// be looked at is left out and, when its name reads as an announcement, named in
// `unseen`.
MonitoringScan scan_monitoring_dir(const std::filesystem::path& monitoring_dir,
                                   const EntryInspector& inspect = inspect_entry);
std::vector<ProcessIdentifier> scan_base_dir(const std::filesystem::path& monitoring_dir);

// Deletes the product's monitoring files of the scan that are not in `alive_paths`.
// Only regular files are considered; links and directories are never followed or
// removed. A file that was replaced or modified since the scan began stays: it is
// announcing a process this pass has not looked up. Failures are logged and left for
// the next pass.
void remove_old_monitoring_files(const MonitoringScan& scan, const std::vector<std::filesystem::path>& alive_paths);
// The same after a listing of its own, which may fail with a warning instead of a stop.
void remove_old_monitoring_files(const std::filesystem::path& monitoring_dir,
                                 const std::vector<std::filesystem::path>& alive_paths);

}  // namespace quorent::watchdog_server
