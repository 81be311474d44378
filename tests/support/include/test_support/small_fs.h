#pragma once

// Real small file systems for tests: a forked child takes its own mount namespace and
// mounts a 64 KiB tmpfs over a directory, prepares what must exist, then turns the
// disk against every later write there; or mounts one that keeps file times to the
// second. Nothing leaks to the host: the mounts end with the child's namespace.

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace quorent::test_support {

enum class DiskFault { NoSpace, NoAccess, ReadOnly };

// What each fault makes a write fail with.
struct DiskFaultCase {
  DiskFault fault;
  int error;
  std::string_view name;
};

inline constexpr DiskFaultCase kDiskFaults[] = {
    {DiskFault::NoSpace, ENOSPC, "ENOSPC"},
    {DiskFault::NoAccess, EACCES, "EACCES"},
    {DiskFault::ReadOnly, EROFS, "EROFS"},
};

// Whether this machine lets a test make private mounts (root, mount namespaces
// allowed); asked once, in a child.
bool small_fs_available();

// In a forked child only: a private mount namespace (on first call) and a fresh
// 64 KiB tmpfs over `dir`, which is created when missing. False, with the reason on
// standard error, when that is refused.
bool mount_small_fs(const std::filesystem::path& dir);

// Whether this machine lets a test mount a file system that keeps whole seconds
// (root, mount namespaces, loop devices and mkfs.ext4); asked once, in a child.
bool whole_second_fs_available();

// In a forked child only: a private mount namespace (on first call) and a fresh
// ext4 made with 128-byte inodes, which keep file times to the second, over `dir`
// (created when missing). Its image is a file nobody can reach: it goes with the
// loop device, which goes with the mount, which goes with the child's namespace. False,
// with the reason on standard error, when that is refused.
bool mount_whole_second_fs(const std::filesystem::path& dir);

// In a forked child only, after `mount_small_fs(dir)`: every later write under `dir`
// fails with the fault's error. NoSpace fills the disk (new empty files can still be
// made, as on a disk with inodes left); ReadOnly remounts it; NoAccess takes the write
// bits from everything there and the capabilities that bypass them from this process
// and every program it starts.
bool apply_disk_fault(const std::filesystem::path& dir, DiskFault fault);

// What a file is now, to show that a failed write left it alone.
struct FileSnapshot {
  bool exists = false;
  ino_t inode = 0;
  std::string bytes;
  bool operator==(const FileSnapshot&) const = default;
};
FileSnapshot snapshot(const std::filesystem::path& path);

// The paths, relative to `dir` and sorted, of every empty regular file under it and of
// every temporary name left there (".atomicwrite.*", "*.tmp"): what a failed write
// must not leave behind.
std::vector<std::string> leftovers(const std::filesystem::path& dir);

}  // namespace quorent::test_support
