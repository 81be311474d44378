#pragma once

// Path-level file operations: moves with write-through, copies, removal, times,
// private directories and the running executable's path.

#include <chrono>
#include <filesystem>
#include <system_error>

#include <tl/expected.hpp>

namespace quorent::platform {

enum class MoveMode { Replace, NoReplace };

// Renames `from` to `to` within one file system (another file system fails with
// EXDEV), then syncs the target's directory so that the new entry survives a
// crash. NoReplace is atomic: when `to` exists, or appears concurrently, the move
// fails with EEXIST and `to` is untouched.
std::error_code move_file(const std::filesystem::path& from, const std::filesystem::path& to, MoveMode mode);

// Copies the content and permission bits of `from` to `to`, replacing `to`.
std::error_code copy_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a non-directory entry.
std::error_code remove_file(const std::filesystem::path& path);

// True for the errors that mean the entry, or a directory on its path, is missing.
bool is_not_found(const std::error_code& error);

// Last-write time of the entry (following symlinks; directories included).
tl::expected<std::chrono::system_clock::time_point, std::error_code> modified_time(const std::filesystem::path& path);

// Creates one directory readable only by its owner. EEXIST is reported as is.
std::error_code create_private_directory(const std::filesystem::path& path);

tl::expected<std::filesystem::path, std::error_code> executable_path();

}  // namespace quorent::platform
