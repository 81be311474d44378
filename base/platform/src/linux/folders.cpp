/*
 * Finds per-user and system folders on Linux. Home comes from HOME, or else from the password
 * entry of the real user. The data folders follow the XDG variables when these hold an absolute
 * path, and otherwise fall back to fixed places under home.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace quorent::platform {

std::optional<std::filesystem::path> user_profile_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);

  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // A sysconf of -1 means no size is known, so 16384 bytes is the first guess; each ERANGE below
  // doubles it.
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> roaming_app_data_dir() {
  // A relative or empty XDG_CONFIG_HOME is ignored, and home/.config is used instead.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  auto profile = user_profile_dir();
  if (!profile) return std::nullopt;
  return *profile / ".config";
}

std::optional<std::filesystem::path> known_folder_path(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::RoamingAppData:
      return roaming_app_data_dir();
    case KnownFolder::LocalAppData: {
      if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg);
      }
      auto profile = user_profile_dir();
      if (!profile) return std::nullopt;
      return *profile / ".local" / "share";
    }
    case KnownFolder::ProgramData:
      return std::filesystem::path("/var/lib");
  }
  return std::nullopt;
}

}  // namespace quorent::platform
