#pragma once

#include <filesystem>
#include <string_view>

#include <tl/expected.hpp>

#include "mock_fs/file_system.h"
#include "mock_fs/fs_error.h"
#include "platform/file_ops.h"

namespace quorent::mock_fs::detail {

// Writes `bytes` to a private temporary file beside `target`, syncs it and moves it
// onto the target, all in the folder the target's path named when the write began
// (one moved or swapped for another meanwhile gets the whole write or none of it).
// Refused for good once the application exit has begun.
tl::expected<void, FsError> write_atomically(const std::filesystem::path& target, std::string_view bytes,
                                             platform::MoveMode mode);

// Writes `bytes` the same way, then, in the folder's turn (Busy when it does not
// come in time), swaps the temporary file with the target and keeps the swap only
// when what came out is exactly `expected`. Where the file system cannot swap
// entries, compares first and then moves, which a save landing between the two
// still loses.
tl::expected<ReplaceOutcome, FsError> replace_if_unchanged(const std::filesystem::path& target,
                                                           std::string_view bytes, std::string_view expected);

}  // namespace quorent::mock_fs::detail
