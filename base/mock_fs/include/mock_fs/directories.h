#pragma once

// Where the product keeps its per-user state: the configuration directory
// ("<base>/Quorent", created and seeded on first use) and the data directory
// ("<base>/Quorent", never created here).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "mock_fs/fs_error.h"
#include "platform/file_ops.h"
#include "platform/folders.h"

namespace quorent::mock_fs {

inline constexpr std::string_view kProductDirName = "Quorent";
inline constexpr const char* kConfigLocationVar = "QUORENT_CONFIG_LOCATION";
inline constexpr const char* kDataLocationVar = "QUORENT_DATA_LOCATION";
inline constexpr std::string_view kConfigFileName = "quorent_config.json";
inline constexpr std::string_view kSettingsFileName = "Quorent.toml";
inline constexpr std::string_view kExampleFileName = "QuorentExample.toml";

// The machine facts the directory rules read besides the environment. Tests replace
// them to reach the fallbacks a real Linux account never shows.
struct DirectorySources {
  std::function<std::optional<std::filesystem::path>()> roaming_app_data = platform::roaming_app_data_dir;
  std::function<tl::expected<std::filesystem::path, std::error_code>()> executable_path = platform::executable_path;
};

// The configuration directory, computed, created and seeded by the first call of
// the process; later calls return a copy of the same outcome whatever happened to
// the disk or the environment since. A failed computation comes back as `Msg`
// carrying the failure's diagnostic rendering.
tl::expected<std::filesystem::path, FsError> config_dir();

// The data directory, computed once per process like `config_dir`; nothing is created.
tl::expected<std::filesystem::path, FsError> data_dir();

// The uncached computations behind `config_dir` and `data_dir`: each call reads the
// environment again (and `init_config_dir` creates and seeds again).
tl::expected<std::filesystem::path, FsError> init_config_dir(const DirectorySources& sources = {});
tl::expected<std::filesystem::path, FsError> init_data_dir(const DirectorySources& sources = {});

// Whether "QUORENT_DATA_LOCATION" counts (set, UTF-8, not empty); computed once.
bool data_location_overridden();

// Two levels above the running executable's directory: `Io` when the executable's
// path is unknown, `NoParent` when a level is missing.
tl::expected<std::filesystem::path, FsError> installation_root(const DirectorySources& sources = {});

// "~" alone, or followed by "/" or "\", is replaced by the user profile; anything
// else, or an unknown or non-UTF-8 profile, leaves the text unchanged.
std::string expand_tilde(std::string_view text);

}  // namespace quorent::mock_fs
