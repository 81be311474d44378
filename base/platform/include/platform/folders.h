#pragma once

// Known per-user folders. On Linux the roaming application-data folder is the XDG
// configuration home, which is where per-user settings that follow the user live.

#include <filesystem>
#include <optional>

namespace quorent::platform {

// $HOME when set and not empty, else the home directory of the password database.
std::optional<std::filesystem::path> user_profile_dir();

// $XDG_CONFIG_HOME when it is an absolute path (relative values are ignored, as
// the XDG rules require), else "<user profile>/.config".
std::optional<std::filesystem::path> roaming_app_data_dir();

// The per-user and machine-wide application-data folders.
enum class KnownFolder {
  // Settings that follow the user: `roaming_app_data_dir`.
  RoamingAppData,
  // Data that stays on this machine: $XDG_DATA_HOME when it is an absolute path,
  // else "<user profile>/.local/share".
  LocalAppData,
  // Data of every user of the machine: "/var/lib".
  ProgramData,
};

std::optional<std::filesystem::path> known_folder_path(KnownFolder folder);

}  // namespace quorent::platform
