#include "platform/bounded_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quorent::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The open descriptor of a regular file within the size limit.
tl::expected<int, std::error_code> open_checked(const std::filesystem::path& path, std::size_t max_bytes,
                                                off_t& size) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tl::unexpected(last_error());
  struct stat info{};
  if (::fstat(fd, &info) != 0) {
    std::error_code error = last_error();
    ::close(fd);
    return tl::unexpected(error);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
    ::close(fd);
    return tl::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  size = info.st_size;
  return fd;
}

}  // namespace

tl::expected<std::vector<std::uint8_t>, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                                           std::size_t max_bytes) {
  off_t size = 0;
  auto opened = open_checked(path, max_bytes, size);
  if (!opened) return tl::unexpected(opened.error());
  Fd fd(*opened);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size) + 1);
  std::size_t filled = 0;
  // A file that grows while it is read is still cut at the limit.
  for (;;) {
    if (filled == bytes.size()) {
      if (bytes.size() > max_bytes) return tl::unexpected(std::make_error_code(std::errc::file_too_large));
      bytes.resize(std::min(bytes.size() * 2, max_bytes + 1));
    }
    ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_error());
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

std::error_code check_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  off_t size = 0;
  auto opened = open_checked(path, max_bytes, size);
  if (!opened) return opened.error();
  ::close(*opened);
  return {};
}

}  // namespace quorent::platform
