#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "mock_fs/file_system.h"
#include "mock_fs/fs_error.h"
#include "platform/file_lock.h"
#include "platform/file_ops.h"

namespace quorent::mock_fs::detail {

// Writes `bytes` to a private temporary file beside `target`, syncs it and moves it
// onto the target, all in the folder the target's path named when the write began
// (one moved or swapped for another meanwhile gets the whole write or none of it).
// Refused for good once the application exit has begun.
tl::expected<void, FsError> write_atomically(const std::filesystem::path& target, std::string_view bytes,
                                             platform::MoveMode mode);

// How a conditional replacement takes the turn in the folder it writes in.
using TakeTurn = std::function<tl::expected<platform::DirectoryLock, std::error_code>(
    const std::filesystem::path& folder, std::chrono::milliseconds wait)>;

// Points between the steps of a conditional replacement, where a test acts as a
// peer would.
enum class ReplaceStep {
  // The file at the target was found as it went there, and is about to be swapped out.
  Checked,
  // Two files were just swapped; the one that came out is not checked yet.
  Swapped,
};
using OnReplaceStep = std::function<void(ReplaceStep)>;

// Writes `bytes` the same way, then, in the folder's turn (Busy when another
// process keeps it past the wait, NoTurn when its lock fails otherwise; without a
// turn where the folder can be locked by no one), swaps the temporary file with
// the target and keeps the swap only when what came out is exactly `expected`,
// held open for writing by no one, and no peer has saved in place into the new
// file while it stood at the path. Where the file system cannot swap entries,
// compares first and then moves, which a save landing between the two still
// loses.
tl::expected<ReplaceResult, FsError> replace_if_unchanged(const std::filesystem::path& target,
                                                          std::string_view bytes, std::string_view expected,
                                                          const TakeTurn& take_turn,
                                                          const OnReplaceStep& step = {});

}  // namespace quorent::mock_fs::detail
