#include "watchdog_server/util.h"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include <fmt/format.h>

#include "application/fatal_stop.h"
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

std::vector<ProcessIdentifier> scan_base_dir(const std::filesystem::path& monitoring_dir) {
  auto directory = platform::OpenDirectory::open(monitoring_dir);
  if (!directory) application::fatal_stop("could not read base dir");
  auto entries = directory->entries();
  if (!entries) application::fatal_stop("could not read base dir");

  std::vector<ProcessIdentifier> found;
  std::unordered_set<std::string> keys;
  for (const auto& entry : *entries) {
    if (entry.kind != platform::EntryKind::Regular) continue;
    auto id = parse_monitoring_file_name(entry.name);
    if (!id || !keys.insert(id->key()).second) continue;
    id->file = monitoring_dir / entry.name;
    found.push_back(std::move(*id));
  }
  return found;
}

void remove_old_monitoring_files(const std::filesystem::path& monitoring_dir,
                                 const std::vector<std::filesystem::path>& alive_paths) {
  std::size_t removed = 0;
  auto directory = platform::OpenDirectory::open(monitoring_dir);
  auto entries = directory ? directory->entries()
                           : tl::expected<std::vector<platform::DirEntry>, std::error_code>(
                                 tl::make_unexpected(directory.error()));
  if (!entries) {
    log::warn(kTarget, "Watchdog could not remove old monitoring file: {}", entries.error().message());
  } else {
    for (const auto& entry : *entries) {
      if (entry.error) {
        // Gone since the listing: nothing left to remove.
        if (entry.error != std::errc::no_such_file_or_directory) {
          log::warn(kTarget, "Watchdog could not remove old monitoring file: {}", entry.error.message());
        }
        continue;
      }
      if (entry.kind != platform::EntryKind::Regular || !is_product_monitoring_file_name(entry.name)) {
        continue;
      }
      auto path = monitoring_dir / entry.name;
      if (std::find(alive_paths.begin(), alive_paths.end(), path) != alive_paths.end()) continue;
      if (auto error = directory->remove_file(entry.name)) {
        log::warn(kTarget, "Watchdog could not remove old monitoring file {}: {}", path.string(),
                  error.message());
      } else {
        ++removed;
      }
    }
  }
  log::debug(kTarget, "Watchdog removed {} old monitoring files", removed);
}

}  // namespace quorent::watchdog_server
