/*
 * Wraps an open directory descriptor and lists, stats and removes entries relative to it, so each
 * name is looked up in the directory that was opened even if its path is later renamed. Listing
 * fills in kinds the kernel leaves unknown with a per-entry stat. No stat here follows symbolic
 * links, so a link is reported as a link, with its own times.
 */
#include "platform/dir_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace quorent::platform {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Every caller here stats without following links, so S_ISLNK can match; devices, FIFOs and
// sockets fall to Other.
EntryKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::Regular;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

EntryKind kind_of_dirent(unsigned char type) {
  switch (type) {
    case DT_REG: return EntryKind::Regular;
    case DT_DIR: return EntryKind::Directory;
    case DT_LNK: return EntryKind::Symlink;
    // Some file systems leave d_type unfilled; entries() resolves these with a stat.
    case DT_UNKNOWN: return EntryKind::Unknown;
    default: return EntryKind::Other;
  }
}

std::chrono::system_clock::time_point time_of(const timespec& time) {
  using namespace std::chrono;
  // For example, tv_sec 10 and tv_nsec 500000000 give 10.5 s after the epoch; duration_cast
  // truncates to the clock's tick.
  auto since_epoch = seconds(time.tv_sec) + nanoseconds(time.tv_nsec);
  return system_clock::time_point(duration_cast<system_clock::duration>(since_epoch));
}

std::chrono::system_clock::time_point modified_of(const struct stat& info) { return time_of(info.st_mtim); }

}  // namespace

tl::expected<OpenDirectory, std::error_code> OpenDirectory::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return tl::make_unexpected(last_error());
  return OpenDirectory(fd, path);
}

// The source is left holding -1, so its destructor closes nothing.
OpenDirectory::OpenDirectory(OpenDirectory&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

OpenDirectory& OpenDirectory::operator=(OpenDirectory&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

OpenDirectory::~OpenDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

tl::expected<std::vector<DirEntry>, std::error_code> OpenDirectory::entries() const {
  // The stream gets its own descriptor so that closing it leaves ours open.
  int stream_fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (stream_fd < 0) return tl::make_unexpected(last_error());
  DIR* stream = ::fdopendir(stream_fd);
  if (stream == nullptr) {
    auto error = last_error();
    ::close(stream_fd);
    return tl::make_unexpected(error);
  }
  ::rewinddir(stream);
  std::vector<DirEntry> result;
  for (;;) {
    // readdir returns null both at the end and on failure; only a changed errno tells them apart.
    errno = 0;
    dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) {
        auto error = last_error();
        ::closedir(stream);
        return tl::make_unexpected(error);
      }
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    DirEntry item{std::move(name), kind_of_dirent(entry->d_type), {}};
    if (item.kind == EntryKind::Unknown) {
      struct stat info {};
      // A failed stat, such as for an entry removed since it was read, stays on that entry instead
      // of failing the whole listing.
      if (::fstatat(fd_, item.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        item.kind = kind_of_mode(info.st_mode);
      } else {
        item.error = last_error();
      }
    }
    result.push_back(std::move(item));
  }
  ::closedir(stream);
  return result;
}

std::error_code OpenDirectory::remove_file(std::string_view name) const {
  std::string owned(name);
  // Flag 0 removes only non-directories; the copy gives unlinkat a NUL-terminated name.
  if (::unlinkat(fd_, owned.c_str(), 0) != 0) return last_error();
  return {};
}

tl::expected<EntryStat, std::error_code> OpenDirectory::stat_entry(std::string_view name) const {
  std::string owned(name);
  struct stat info {};
  if (::fstatat(fd_, owned.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return tl::make_unexpected(last_error());
  return EntryStat{kind_of_mode(info.st_mode), modified_of(info), time_of(info.st_ctim),
                   static_cast<std::uint64_t>(info.st_dev),
                   static_cast<std::uint64_t>(info.st_ino)};
}

tl::expected<std::chrono::system_clock::time_point, std::error_code> entry_modified_time(
    const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return tl::make_unexpected(last_error());
  return modified_of(info);
}

}  // namespace quorent::platform
