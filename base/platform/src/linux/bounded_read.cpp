#include "platform/bounded_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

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

// The checks and the read work on the one descriptor that was opened, so a path
// swapped for a FIFO or a device between a check and the read cannot slip through.
template <class Buffer>
tl::expected<Buffer, std::error_code> read_capped(const std::filesystem::path& path, std::size_t max_bytes) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return tl::unexpected(last_error());
  Fd fd(raw);
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return tl::unexpected(last_error());
  if (!S_ISREG(info.st_mode)) return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
    return tl::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  // The length only sizes the first buffer: the read itself stops one byte past
  // the cap, whatever the file turns out to hold.
  const std::size_t limit = max_bytes + 1;
  Buffer bytes;
  std::size_t filled = 0;
  try {
    bytes.resize(std::min(limit, static_cast<std::size_t>(info.st_size) + 1));
    for (;;) {
      if (filled == bytes.size()) {
        if (bytes.size() == limit) return tl::unexpected(std::make_error_code(std::errc::file_too_large));
        bytes.resize(std::min(limit, bytes.size() * 2));
      }
      ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        return tl::unexpected(last_error());
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
  } catch (const std::bad_alloc&) {
    return tl::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

tl::expected<std::vector<std::uint8_t>, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                                           std::size_t max_bytes) {
  return read_capped<std::vector<std::uint8_t>>(path, max_bytes);
}

tl::expected<std::string, std::error_code> read_regular_file_text(const std::filesystem::path& path,
                                                                  std::size_t max_bytes) {
  return read_capped<std::string>(path, max_bytes);
}

}  // namespace quorent::platform
