#pragma once

// A directory held open by descriptor, so that listing, inspecting and removing its
// entries all name the same directory even if its path is replaced meanwhile.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

namespace quorent::platform {

// Kinds as lstat sees them: a symbolic link is never followed.
enum class EntryKind { Regular, Directory, Symlink, Other, Unknown };

struct DirEntry {
  std::string name;  // raw bytes, not necessarily UTF-8
  EntryKind kind = EntryKind::Unknown;
  // Set when the entry could not be inspected; kind is then Unknown.
  std::error_code error;
};

// What lstat says of one entry: enough to tell whether it is still the same file,
// unchanged, later on.
struct EntryStat {
  EntryKind kind = EntryKind::Unknown;
  std::chrono::system_clock::time_point modified;
  // Status change time: moves with every change of the entry, and cannot be set back.
  std::chrono::system_clock::time_point changed;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  friend bool operator==(const EntryStat&, const EntryStat&) = default;
};

class LockFile;

class OpenDirectory {
 public:
  static tl::expected<OpenDirectory, std::error_code> open(const std::filesystem::path& path);

  OpenDirectory(OpenDirectory&& other) noexcept;
  OpenDirectory& operator=(OpenDirectory&& other) noexcept;
  OpenDirectory(const OpenDirectory&) = delete;
  OpenDirectory& operator=(const OpenDirectory&) = delete;
  ~OpenDirectory();

  const std::filesystem::path& path() const { return path_; }
  // Every entry except "." and "..", in the order the file system gives. Kinds come
  // from the listing itself; an entry is inspected separately only on file systems
  // that do not report kinds there.
  tl::expected<std::vector<DirEntry>, std::error_code> entries() const;
  // Removes a non-directory entry by name (unlinkat); a symbolic link itself goes,
  // never its target.
  std::error_code remove_file(std::string_view name) const;
  // lstat of one entry, relative to the open directory.
  tl::expected<EntryStat, std::error_code> stat_entry(std::string_view name) const;

 private:
  // A lock file is opened relative to the directory, so that it is the directory's own.
  friend class LockFile;
  OpenDirectory(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Last modification time of a path, without following a final symbolic link, so a
// link planted in the monitoring directory never reports its target's time.
tl::expected<std::chrono::system_clock::time_point, std::error_code> entry_modified_time(
    const std::filesystem::path& path);

}  // namespace quorent::platform
