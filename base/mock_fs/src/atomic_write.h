#pragma once

#include <filesystem>
#include <string_view>

#include <tl/expected.hpp>

#include "mock_fs/fs_error.h"
#include "platform/file_ops.h"

namespace quorent::mock_fs::detail {

// Writes `bytes` to a private temporary file beside `target`, syncs it and moves it
// onto the target. Refused for good once the application exit has begun.
tl::expected<void, FsError> write_atomically(const std::filesystem::path& target, std::string_view bytes,
                                             platform::MoveMode mode);

}  // namespace quorent::mock_fs::detail
