#include "mock_fs/directories.h"

#include <cstdlib>
#include <utility>

#include "atomic_write.h"
#include "example_config.h"
#include "log/log.h"
#include "platform/file.h"
#include "json/utf8.h"

namespace quorent::mock_fs {
namespace fs = std::filesystem;
namespace {

// An environment value counts only when set, valid UTF-8 and not empty; it is then
// taken verbatim (a relative value is relative to the current directory).
std::optional<std::string> location_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string text(value);
  if (json::first_invalid_utf8(text)) return std::nullopt;
  return text;
}

bool entry_exists(const fs::path& path) {
  std::error_code error;
  (void)fs::status(path, error);
  return !error;
}

// The configuration directory may come to hold credentials, so a newly created one
// is private to its owner; parents are created as any `mkdir -p` would.
std::error_code create_config_directory(const fs::path& dir) {
  std::error_code error;
  if (fs::path parent = dir.parent_path(); !parent.empty()) {
    fs::create_directories(parent, error);
    if (error) return error;
  }
  // A folder there when made and gone when looked at was moved away or removed
  // meanwhile (a peer moving it away and back, say): it is made again, a few times.
  constexpr int kAttempts = 5;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    error = platform::create_private_directory(dir);
    if (error != std::errc::file_exists) return error;
    // What stands there may be a link that loops or leads nowhere: its error is the
    // answer, not an exception.
    std::error_code status_error;
    if (fs::is_directory(dir, status_error)) return {};
    if (status_error != std::errc::no_such_file_or_directory) return status_error ? status_error : error;
    error = status_error;
  }
  return error;
}

// Installed settings files are small; anything larger is not one of them.
constexpr std::size_t kMaxInstalledFileBytes = 1 << 20;

// Under a temporary name, renamed into place and never over an existing file: a full
// or read-only disk leaves no empty or partial settings file, and a peer's file wins.
void place(const fs::path& target, std::string_view bytes) {
  auto placed = detail::write_atomically(target, bytes, platform::MoveMode::NoReplace);
  if (placed || placed.error().os_error() == std::errc::file_exists) return;
  log::warn("mock_fs", "could not place {}: {}", target.string(), placed.error().diagnostic());
}

// Failures only mean a settings file is missing, which the product tolerates; an
// installed file that is not there is the normal case and says nothing.
void seed_config_directory(const fs::path& dir, const DirectorySources& sources) {
  if (auto root = installation_root(sources)) {
    for (std::string_view name : {kConfigFileName, kSettingsFileName}) {
      fs::path target = dir / name;
      if (entry_exists(target)) continue;
      auto source = platform::File::open(*root / name, {.read = true, .non_blocking = true});
      if (!source || !source->is_regular()) continue;
      auto bytes = source->read_to_end(kMaxInstalledFileBytes);
      if (!bytes) continue;
      place(target, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    }
  }
  fs::path example = dir / kExampleFileName;
  if (!entry_exists(example)) place(example, detail::example_config_text());
}

using CachedOutcome = tl::expected<fs::path, std::string>;

CachedOutcome cache(const tl::expected<fs::path, FsError>& outcome) {
  if (outcome) return *outcome;
  return tl::unexpected(outcome.error().diagnostic());
}

tl::expected<fs::path, FsError> from_cache(const CachedOutcome& outcome) {
  if (outcome) return *outcome;
  return tl::unexpected(FsError::msg(outcome.error()));
}

}  // namespace

std::string expand_tilde(std::string_view text) {
  if (text.empty() || text[0] != '~') return std::string(text);
  if (text.size() > 1 && text[1] != '/' && text[1] != '\\') return std::string(text);
  auto profile = platform::user_profile_dir();
  if (!profile || json::first_invalid_utf8(profile->native())) return std::string(text);
  // The separator stays as written: "~/x" is the profile followed by "/x".
  return profile->native() + std::string(text.substr(1));
}

tl::expected<fs::path, FsError> installation_root(const DirectorySources& sources) {
  auto exe = sources.executable_path();
  if (!exe) return tl::unexpected(FsError::io(exe.error()));
  fs::path dir = exe->parent_path();
  fs::path parent = dir.parent_path();
  // "/" has no name of its own, so "/a/exe" has no root while "/a/b/exe" has "/".
  if (!dir.has_filename() || !parent.has_filename() || parent.parent_path().empty()) {
    return tl::unexpected(FsError(FsErrorKind::NoParent));
  }
  return parent.parent_path();
}

tl::expected<fs::path, FsError> init_config_dir(const DirectorySources& sources) {
  fs::path base;
  if (auto location = location_from_env(kConfigLocationVar)) {
    base = expand_tilde(*location);
  } else if (auto roaming = sources.roaming_app_data()) {
    base = std::move(*roaming);
  } else {
    log::error("mock_fs", "Can't get system config dir, using installation_root instead");
    auto root = installation_root(sources);
    if (!root) return tl::unexpected(FsError(FsErrorKind::NoConfigDir));
    base = std::move(*root);
  }
  fs::path dir = base / kProductDirName;
  if (std::error_code error = create_config_directory(dir)) return tl::unexpected(FsError::io(error));
  seed_config_directory(dir, sources);
  return dir;
}

tl::expected<fs::path, FsError> init_data_dir(const DirectorySources& sources) {
  if (auto location = location_from_env(kDataLocationVar)) return fs::path(expand_tilde(*location)) / kProductDirName;
  if (auto roaming = sources.roaming_app_data()) return *roaming / kProductDirName;
  return tl::unexpected(FsError(FsErrorKind::NoDataDir));
}

tl::expected<fs::path, FsError> config_dir() {
  static const auto* outcome = new CachedOutcome(cache(init_config_dir()));
  return from_cache(*outcome);
}

tl::expected<fs::path, FsError> data_dir() {
  static const auto* outcome = new CachedOutcome(cache(init_data_dir()));
  return from_cache(*outcome);
}

bool data_location_overridden() {
  static const bool overridden = location_from_env(kDataLocationVar).has_value();
  return overridden;
}

}  // namespace quorent::mock_fs
