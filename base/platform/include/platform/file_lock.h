#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "platform/dir_entries.h"

namespace quorent::platform {

// An open lock file. The lock is advisory, exclusive and whole-file, and belongs to
// this open file description: another open of the same file, in this process or
// another, is refused while it is held. Closing the file (when the value goes away,
// or when the process ends in any way) releases the lock.
class LockFile {
 public:
  // Opens the file for writing, creating it empty (owner read and write only) when
  // missing and never truncating it. The descriptor is not inherited by children.
  // A symlink in the last component is refused (too_many_symbolic_link_levels), and
  // so is anything but a regular file (not_supported), without waiting on a FIFO.
  static tl::expected<LockFile, std::error_code> open(const std::filesystem::path& path);
  // The same for the entry `name` of an open directory, wherever that directory is now.
  static tl::expected<LockFile, std::error_code> open_in(const OpenDirectory& directory, std::string_view name);

  // True when the entry at `path` (not following a symlink) is this open file: same
  // device and inode. False when it is missing or another file; errors otherwise.
  tl::expected<bool, std::error_code> is_at(const std::filesystem::path& path) const;
  // The same for the entry `name` of an open directory.
  tl::expected<bool, std::error_code> is_in(const OpenDirectory& directory, std::string_view name) const;
  // False once the file has no name left in any directory: then it can never come
  // back to a path.
  tl::expected<bool, std::error_code> is_linked() const;

  // True when `other` is an open file of the same file as this one: same device and
  // inode, whatever paths they were opened by.
  tl::expected<bool, std::error_code> is_same_file(const LockFile& other) const;

  // Takes the lock without waiting. Fails with std::errc::operation_would_block when
  // someone else holds it.
  tl::expected<void, std::error_code> try_lock_exclusive();
  tl::expected<void, std::error_code> unlock();

  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

 private:
  explicit LockFile(int fd) : fd_(fd) {}
  static tl::expected<LockFile, std::error_code> open_at(int directory, const char* name);
  int fd_;
};

// An advisory, exclusive lock on a directory itself (its own descriptor, reached
// through links to it), so that nothing is added to the directory for it. Like a
// lock file's, it belongs to this open: another open, in this process or another,
// is refused while it is held, and it goes with the value or the process. It
// excludes only those who take it too; the directory's entries stay as open to
// everyone as before.
class DirectoryLock {
 public:
  // Takes the lock, trying again while someone else holds it for at most `wait`,
  // then fails with std::errc::operation_would_block. Anything but a directory is
  // refused (not_a_directory), without waiting on a FIFO.
  static tl::expected<DirectoryLock, std::error_code> take(const std::filesystem::path& path,
                                                           std::chrono::milliseconds wait);

  DirectoryLock(DirectoryLock&& other) noexcept;
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock();

 private:
  explicit DirectoryLock(int fd) : fd_(fd) {}
  int fd_;
};

// True for the error of a lock that someone else holds.
bool is_lock_contended(const std::error_code& error);

// True for the errors that say a directory's lock can be had by no process at all:
// a network file system that emulates flock with byte-range locks, which want a
// descriptor open for writing, refuses a directory (EBADF); no lock service
// (ENOLCK); no locks on directories (EOPNOTSUPP, EINVAL); a directory its owner
// cannot read, which none of the owner's processes can open to lock (EACCES). Any
// other error (descriptors or memory used up, an I/O error) befalls this attempt
// alone.
bool is_lock_unavailable(const std::error_code& error);

}  // namespace quorent::platform
