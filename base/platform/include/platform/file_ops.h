#pragma once

// Path-level file operations: moves with write-through, copies, removal, times,
// private directories and the running executable's path.

#include <chrono>
#include <cstdint>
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

// Swaps the entries `a` and `b` atomically (both must exist, within one file
// system), then syncs `b`'s directory. Fails with function_not_supported where the
// file system cannot exchange entries.
std::error_code exchange_files(const std::filesystem::path& a, const std::filesystem::path& b);

// Which file an entry is (a symlink is itself, not its target): two entries with
// the same identity are one file, as long as that file stays alive (the number
// of a freed file passes to the next new one).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
tl::expected<FileIdentity, std::error_code> entry_identity(const std::filesystem::path& path);

// Which file a path led to and how that file stood, from one look: its identity, its
// length, and its modification and change times in nanoseconds since 1970. Every
// change of a file's content or metadata moves its change time to the clock's time
// of that change, and nothing sets it back (a modification time can be).
struct FileStamp {
  FileIdentity identity;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of what the path leads to now, through links as an open follows them.
tl::expected<FileStamp, std::error_code> file_stamp(const std::filesystem::path& path);

// The clock that the kernel takes file times from, at the coarse tick it takes them
// at, in nanoseconds since 1970: a change made at or after a reading of it gets a
// change time no earlier than that reading, before the file system cuts the time to
// what it keeps (below).
std::int64_t file_clock_ns();

// The coarsest step that a file system may have cut `time_ns` to. File systems keep
// times to a power of ten of nanoseconds up to a second (ext3, HFS+ and some network
// exports keep whole seconds), or to two seconds (FAT); a time cut to a step is a
// multiple of it. So: the largest power of ten below a second that divides the
// time's sub-second part (1 ns for a time that a fine file system took from the
// clock as it was), and two seconds for a whole second. Two changes of one file at
// least this far apart never share a time; closer ones may.
std::int64_t coarsest_time_step_ns(std::int64_t time_ns);

// An entry held open without being read (any type, links not followed), so that
// its identity stays its own while it is compared with others.
class PinnedEntry {
 public:
  static tl::expected<PinnedEntry, std::error_code> pin(const std::filesystem::path& path);
  // The directory at `path`, reached through links to it; anything else is refused
  // (not_a_directory) without being opened.
  static tl::expected<PinnedEntry, std::error_code> pin_directory(const std::filesystem::path& path);
  PinnedEntry(PinnedEntry&& other) noexcept;
  PinnedEntry& operator=(PinnedEntry&& other) noexcept;
  PinnedEntry(const PinnedEntry&) = delete;
  PinnedEntry& operator=(const PinnedEntry&) = delete;
  ~PinnedEntry();
  FileIdentity identity() const { return identity_; }
  // A path that leads to the entry itself for as long as it is pinned, wherever it
  // has been moved since, with the folder that holds it moved, renamed or swapped
  // for another: a pinned directory's entries are reached through it, and its ".."
  // is the folder that holds it now.
  std::filesystem::path current_path() const;
  // Whether some process, this one included, holds the entry open for writing (or
  // mapped for writing) now: the kernel refuses a read lease exactly then. The
  // answer lasts only where no process can open the entry anew (one that does
  // while the lease is held waits a moment for its end). Errors where no lease
  // can be had: another user's file, anything but a regular file, a file system
  // or a system without leases.
  tl::expected<bool, std::error_code> is_open_for_writing() const;

 private:
  PinnedEntry(int fd, FileIdentity identity) : fd_(fd), identity_(identity) {}
  static tl::expected<PinnedEntry, std::error_code> pin_with(const std::filesystem::path& path, int flags);
  int fd_ = -1;
  FileIdentity identity_;
};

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

// The path of the running executable as it is now: after a rename, the new path; after
// its file was removed or replaced, the path it had.
tl::expected<std::filesystem::path, std::error_code> executable_path();

}  // namespace quorent::platform
