#pragma once

#include <filesystem>
#include <optional>

namespace quorent::platform {

// The path of the running executable, or nothing when the OS cannot tell.
std::optional<std::filesystem::path> current_executable_path();

}  // namespace quorent::platform
