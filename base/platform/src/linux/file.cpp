#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "stat_time.h"

namespace quorent::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

tl::expected<File, std::error_code> File::open(const std::filesystem::path& path, const OpenOptions& options) {
  // No open makes a terminal the process's controlling one.
  int flags = O_CLOEXEC | O_NOCTTY;
  if (options.read && options.write) {
    flags |= O_RDWR;
  } else if (options.write) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if (options.truncate) flags |= O_TRUNC;
  if (options.create) flags |= O_CREAT;
  // O_EXCL also refuses a dangling symlink, so a planted link cannot redirect a create.
  if (options.create_new) flags |= O_CREAT | O_EXCL;
  if (options.no_follow) flags |= O_NOFOLLOW;
  if (options.non_blocking) flags |= O_NONBLOCK;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(options.mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tl::unexpected(last_error());
  return File(fd);
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Reads `fd` to its end into a buffer first `first` bytes long, doubling it as the file
// turns out longer (it may grow while being read, or report no size, like /proc
// files), up to `limit` bytes; more to read at `limit` is "file too large".
tl::expected<std::vector<std::uint8_t>, std::error_code> read_rest(int fd, std::size_t first, std::size_t limit) {
  std::vector<std::uint8_t> bytes;
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (bytes.size() == limit) return tl::unexpected(std::make_error_code(std::errc::file_too_large));
      const std::size_t grown = bytes.empty() ? first : bytes.size() * 2;
      try {
        bytes.resize(std::min(limit, grown));
      } catch (const std::bad_alloc&) {
        return tl::unexpected(std::make_error_code(std::errc::not_enough_memory));
      }
    }
    ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_error());
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

}  // namespace

tl::expected<std::vector<std::uint8_t>, std::error_code> File::read_to_end(std::size_t max_bytes) {
  struct stat info{};
  if (::fstat(fd_, &info) != 0) return tl::unexpected(last_error());
  if (info.st_size > 0 && static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    return tl::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  // The length only sizes the first buffer (one read for a file that keeps it);
  // one byte over the cap shows that there is more, whatever the length said.
  const std::size_t first = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 4096;
  return read_rest(fd_, std::min(first, max_bytes + 1), max_bytes + 1);
}

std::error_code File::set_length(std::uint64_t length) {
  int result;
  do {
    result = ::ftruncate(fd_, static_cast<off_t>(length));
  } while (result != 0 && errno == EINTR);
  if (result != 0) return last_error();
  return {};
}

std::error_code File::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // A write that takes nothing would be repeated for ever.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code File::sync() {
  if (::fsync(fd_) != 0) return last_error();
  return {};
}

tl::expected<std::chrono::system_clock::time_point, std::error_code> File::modified_time() const {
  struct stat info{};
  if (::fstat(fd_, &info) != 0) return tl::unexpected(last_error());
  return detail::to_time_point(info.st_mtim);
}

tl::expected<FileStamp, std::error_code> File::stamp() const {
  struct stat info{};
  if (::fstat(fd_, &info) != 0) return tl::unexpected(last_error());
  return detail::stamp_of(info);
}

bool File::is_regular() const {
  struct stat info{};
  return ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode);
}

bool File::is_directory() const {
  struct stat info{};
  return ::fstat(fd_, &info) == 0 && S_ISDIR(info.st_mode);
}

std::error_code File::close() {
  int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close reports an error: never retry.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

}  // namespace quorent::platform
