#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

namespace quorent::platform {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// flock rather than fcntl record locks: fcntl locks belong to the process, so a
// second attempt from the same process would silently succeed, and closing any
// descriptor of the file would drop them.
tl::expected<void, std::error_code> call_flock(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return tl::unexpected(last_error());
  }
  return {};
}

}  // namespace

tl::expected<LockFile, std::error_code> LockFile::open(const std::filesystem::path& path) {
  return open_at(AT_FDCWD, path.c_str());
}

tl::expected<LockFile, std::error_code> LockFile::open_in(const OpenDirectory& directory, std::string_view name) {
  return open_at(directory.fd_, std::string(name).c_str());
}

tl::expected<LockFile, std::error_code> LockFile::open_at(int directory, const char* name) {
  // Not following a symlink keeps the lock (and a file it would create) inside its
  // directory; non-blocking keeps a FIFO from holding the open for ever.
  int fd;
  do {
    fd = ::openat(directory, name, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A FIFO without a reader refuses a non-blocking write open with ENXIO.
    if (errno == ENXIO) return tl::unexpected(std::make_error_code(std::errc::not_supported));
    return tl::unexpected(last_error());
  }
  LockFile file(fd);
  struct stat info{};
  if (::fstat(fd, &info) != 0) return tl::unexpected(last_error());
  if (!S_ISREG(info.st_mode)) return tl::unexpected(std::make_error_code(std::errc::not_supported));
  return file;
}

tl::expected<bool, std::error_code> LockFile::is_at(const std::filesystem::path& path) const {
  struct stat held{};
  if (::fstat(fd_, &held) != 0) return tl::unexpected(last_error());
  struct stat named{};
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return tl::unexpected(last_error());
  }
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

tl::expected<bool, std::error_code> LockFile::is_in(const OpenDirectory& directory, std::string_view name) const {
  struct stat held{};
  if (::fstat(fd_, &held) != 0) return tl::unexpected(last_error());
  auto named = directory.stat_entry(name);
  if (!named) {
    if (named.error() == std::errc::no_such_file_or_directory) return false;
    return tl::unexpected(named.error());
  }
  return static_cast<std::uint64_t>(held.st_dev) == named->device &&
         static_cast<std::uint64_t>(held.st_ino) == named->inode;
}

tl::expected<bool, std::error_code> LockFile::is_linked() const {
  struct stat held{};
  if (::fstat(fd_, &held) != 0) return tl::unexpected(last_error());
  return held.st_nlink > 0;
}

tl::expected<bool, std::error_code> LockFile::is_same_file(const LockFile& other) const {
  struct stat mine{};
  if (::fstat(fd_, &mine) != 0) return tl::unexpected(last_error());
  struct stat theirs{};
  if (::fstat(other.fd_, &theirs) != 0) return tl::unexpected(last_error());
  return mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

tl::expected<void, std::error_code> LockFile::try_lock_exclusive() { return call_flock(fd_, LOCK_EX | LOCK_NB); }

tl::expected<void, std::error_code> LockFile::unlock() { return call_flock(fd_, LOCK_UN); }

LockFile::LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

tl::expected<DirectoryLock, std::error_code> DirectoryLock::take(const std::filesystem::path& path,
                                                                std::chrono::milliseconds wait) {
  // O_DIRECTORY refuses anything else before opening it, so a FIFO cannot block.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tl::unexpected(last_error());
  DirectoryLock lock(fd);
  // flock has no timeout: the attempt is repeated with growing pauses, short at
  // first since a holder normally keeps it for a few file operations.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto taken = call_flock(fd, LOCK_EX | LOCK_NB);
    if (taken) return lock;
    if (!is_lock_contended(taken.error())) return tl::unexpected(taken.error());
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return tl::unexpected(std::make_error_code(std::errc::operation_would_block));
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(16));
  }
}

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool is_lock_contended(const std::error_code& error) {
  return error == std::errc::operation_would_block || error == std::errc::resource_unavailable_try_again;
}

bool is_lock_unavailable(const std::error_code& error) {
  return error == std::errc::bad_file_descriptor || error == std::errc::no_lock_available ||
         error == std::errc::operation_not_supported || error == std::errc::invalid_argument ||
         error == std::errc::permission_denied;
}

}  // namespace quorent::platform
