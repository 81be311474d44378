#include "platform/bounded_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorent::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

tl::expected<std::vector<std::uint8_t>, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                                          std::size_t max_bytes) {
  // Non-blocking so that opening a FIFO with no writer returns at once; the type
  // check below then refuses it.
  Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return tl::unexpected(last_error());
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return tl::unexpected(last_error());
  if (!S_ISREG(info.st_mode)) return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    return tl::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::uint8_t chunk[8192];
  for (;;) {
    const ssize_t n = ::read(file.fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_error());
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
      return tl::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

}  // namespace quorent::platform
