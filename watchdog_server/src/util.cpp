#include "watchdog_server/util.h"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include <fmt/format.h>

#include "json/text_forms.h"
#include "log/log.h"
#include "platform/dir_entries.h"
#include "json/utf8.h"
#include "text.h"

namespace quorent::watchdog_server {
namespace {

constexpr std::string_view kTarget = "watchdog_server::util";

// The parts between the first hyphen and the second; nothing without a hyphen.
struct NameParts {
  std::string_view first;
  std::string_view second;
};

std::optional<NameParts> split_name(std::string_view name) {
  std::size_t hyphen = name.find('-');
  if (hyphen == std::string_view::npos) return std::nullopt;
  std::string_view rest = name.substr(hyphen + 1);
  return NameParts{name.substr(0, hyphen), rest.substr(0, rest.find('-'))};
}

bool acceptable_name(std::string_view name) {
  return json::is_valid_utf8(name) && !text::has_control_character(name);
}

}  // namespace

std::string ProcessIdentifier::key() const { return fmt::format("{}-{}", pid, name); }

std::size_t ProcessIdentifierHash::operator()(const ProcessIdentifier& id) const {
  return std::hash<std::string>{}(id.name) * 31 + std::hash<std::uint32_t>{}(id.pid);
}

std::string debug_form(const ProcessIdentifier& id) {
  return fmt::format("ProcessIdentifier {{ name: {}, pid: {} }}", json::quoted_debug(id.name), id.pid);
}

std::string debug_form(const std::vector<ProcessIdentifier>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_form(ids[i]);
  }
  out += "]";
  return out;
}

std::filesystem::path monitoring_path(const ProcessIdentifier& id,
                                      const std::filesystem::path& monitoring_dir) {
  return id.file.empty() ? monitoring_dir / id.key() : id.file;
}

std::optional<ProcessIdentifier> parse_monitoring_file_name(std::string_view name) {
  if (!acceptable_name(name)) return std::nullopt;
  auto parts = split_name(name);
  if (!parts) return std::nullopt;
  auto pid = text::parse_u32_decimal(parts->first);
  if (!pid) return std::nullopt;
  return ProcessIdentifier{std::string(parts->second), *pid, {}};
}

bool is_product_monitoring_file_name(std::string_view name) {
  if (!acceptable_name(name)) return false;
  auto parts = split_name(name);
  return parts && text::all_numeric(parts->first) && parts->second.starts_with("Quorent");
}

std::string path_components_key(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::string key;
  key.reserve(text.size());
  for (char c : text) {
    if (c == '/' && !key.empty() && key.back() == '/') continue;
    key += c;
  }
  return key;
}

namespace {

// An entry that could not be inspected; one gone since the listing is simply absent.
void entry_failed(MonitoringScan& scan, const std::string& name, std::error_code error) {
  if (error == std::errc::no_such_file_or_directory) return;
  scan.entry_errors.push_back(error);
  if (auto id = parse_monitoring_file_name(name)) {
    id->file = scan.dir / name;
    scan.unseen.push_back(std::move(*id));
  }
}

// Lists an open directory into a scan; an unlistable directory gives its error.
std::error_code fill_scan(MonitoringScan& scan, const EntryInspector& inspect) {
  auto entries = scan.directory->entries();
  if (!entries) return entries.error();
  std::unordered_set<std::string> keys;
  for (auto& entry : *entries) {
    if (entry.error) {
      entry_failed(scan, entry.name, entry.error);
      continue;
    }
    if (entry.kind != platform::EntryKind::Regular) continue;
    auto id = parse_monitoring_file_name(entry.name);
    bool product = is_product_monitoring_file_name(entry.name);
    if (!id && !product) continue;
    auto stat = inspect(*scan.directory, entry.name);
    if (!stat) {
      entry_failed(scan, entry.name, stat.error());
      continue;
    }
    if (stat->kind != platform::EntryKind::Regular) continue;
    if (id && keys.insert(id->key()).second) {
      id->file = scan.dir / entry.name;
      id->modified = stat->modified;
      scan.ids.push_back(std::move(*id));
    }
    if (product) scan.product_files.push_back({std::move(entry.name), *stat});
  }
  return {};
}

// The moment a scan begins. File times may be taken from a coarser clock and lag it by
// a clock tick; a change within that tick is still caught by comparing the file with
// what the scan saw.
std::chrono::system_clock::time_point scan_start() { return std::chrono::system_clock::now(); }

}  // namespace

tl::expected<platform::EntryStat, std::error_code> inspect_entry(const platform::OpenDirectory& directory,
                                                                 std::string_view name) {
  return directory.stat_entry(name);
}

MonitoringScan scan_monitoring_dir(const std::filesystem::path& monitoring_dir, const EntryInspector& inspect) {
  MonitoringScan scan;
  scan.dir = monitoring_dir;
  scan.started = scan_start();
  auto directory = platform::OpenDirectory::open(monitoring_dir);
  // The pass makes the directory just before: one missing now was removed since (a
  // user or an installer clearing the folder) and lists as empty, as it would had it
  // gone a moment after the open. The next pass makes it again.
  if (!directory && directory.error() == std::errc::no_such_file_or_directory) return scan;
  // Whatever else is at the path now (a file, a link out of reach, a folder that
  // cannot be read) is the same for supervision: nothing announced can be seen.
  if (!directory) {
    scan.error = directory.error();
    return scan;
  }
  scan.directory = std::move(*directory);
  // A listing fails before anything of it is kept.
  scan.error = fill_scan(scan, inspect);
  // Names alone, with not one file looked at, tell nothing of any process: the entry
  // that failed may be the only one that matters, or the folder may refuse them all.
  if (!scan.error && !scan.entry_errors.empty() && scan.ids.empty() && scan.product_files.empty()) {
    scan.error = scan.entry_errors.front();
    scan.unseen.clear();
  }
  return scan;
}

std::vector<ProcessIdentifier> scan_base_dir(const std::filesystem::path& monitoring_dir) {
  return scan_monitoring_dir(monitoring_dir).ids;
}

void remove_old_monitoring_files(const MonitoringScan& scan, const std::vector<std::filesystem::path>& alive_paths) {
  for (const auto& error : scan.entry_errors) {
    log::warn(kTarget, "Watchdog could not remove old monitoring file: {}", error.message());
  }
  std::unordered_set<std::string> alive;
  alive.reserve(alive_paths.size());
  for (const auto& path : alive_paths) alive.insert(path_components_key(path));

  std::size_t removed = 0;
  for (const auto& file : scan.product_files) {
    auto path = scan.dir / file.name;
    if (alive.contains(path_components_key(path))) continue;
    // Only the very file the scan saw, untouched since before the scan began.
    auto now = scan.directory->stat_entry(file.name);
    if (!now) {
      if (now.error() != std::errc::no_such_file_or_directory) {
        log::warn(kTarget, "Watchdog could not remove old monitoring file: {}", now.error().message());
      }
      continue;
    }
    if (*now != file.stat || file.stat.modified > scan.started) continue;
    if (auto error = scan.directory->remove_file(file.name)) {
      log::warn(kTarget, "Watchdog could not remove old monitoring file {}: {}", path.string(), error.message());
    } else {
      ++removed;
    }
  }
  log::debug(kTarget, "Watchdog removed {} old monitoring files", removed);
}

void remove_old_monitoring_files(const std::filesystem::path& monitoring_dir,
                                 const std::vector<std::filesystem::path>& alive_paths) {
  MonitoringScan scan;
  scan.dir = monitoring_dir;
  scan.started = scan_start();
  auto directory = platform::OpenDirectory::open(monitoring_dir);
  std::error_code error = directory ? std::error_code{} : directory.error();
  if (directory) {
    scan.directory = std::move(*directory);
    error = fill_scan(scan, inspect_entry);
  }
  if (error) {
    log::warn(kTarget, "Watchdog could not remove old monitoring file: {}", error.message());
    log::debug(kTarget, "Watchdog removed {} old monitoring files", 0);
    return;
  }
  remove_old_monitoring_files(scan, alive_paths);
}

}  // namespace quorent::watchdog_server
