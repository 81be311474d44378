/*
 * Resolves /proc/self/exe to the running program's path, or nothing when the link cannot be read
 * or is empty.
 */
#include "platform/executable.h"

#include <system_error>

namespace quorent::platform {

std::optional<std::filesystem::path> current_executable_path() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::nullopt;
  return path;
}

}  // namespace quorent::platform
