#include "platform/file_ops.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stat_time.h"

namespace quorent::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Best effort: the rename has already happened and cannot be undone, so a failed
// directory sync must not turn a done move into a reported failure.
void sync_directory_of(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::error_code move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  // File systems without RENAME_NOREPLACE: link() refuses an existing target
  // atomically, which is what makes the move safe against a concurrent creator.
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  ::unlink(from.c_str());
  return {};
}

}  // namespace

std::error_code move_file(const std::filesystem::path& from, const std::filesystem::path& to, MoveMode mode) {
  std::error_code error;
  if (mode == MoveMode::Replace) {
    if (::rename(from.c_str(), to.c_str()) != 0) error = last_error();
  } else {
    error = move_no_replace(from, to);
  }
  if (!error) sync_directory_of(to);
  return error;
}

std::error_code exchange_files(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    // Older kernels and some file systems (network and FUSE ones among them)
    // refuse the flag itself.
    if (errno == EINVAL || errno == ENOSYS) return std::make_error_code(std::errc::function_not_supported);
    return last_error();
  }
  sync_directory_of(b);
  return {};
}

tl::expected<FileIdentity, std::error_code> entry_identity(const std::filesystem::path& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return tl::unexpected(last_error());
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

tl::expected<FileStamp, std::error_code> file_stamp(const std::filesystem::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return tl::unexpected(last_error());
  return detail::stamp_of(info);
}

std::int64_t file_clock_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return detail::nanoseconds(now);
}

std::int64_t coarsest_time_step_ns(std::int64_t time_ns) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  // A time before 1970 counts its sub-second part up from the second below it.
  const std::int64_t sub_second = (time_ns % kSecond + kSecond) % kSecond;
  if (sub_second == 0) return 2 * kSecond;
  std::int64_t step = 1;
  while (sub_second % (step * 10) == 0) step *= 10;
  return step;
}

tl::expected<PinnedEntry, std::error_code> PinnedEntry::pin_with(const std::filesystem::path& path, int flags) {
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC | flags);
  if (fd < 0) return tl::unexpected(last_error());
  struct stat info{};
  if (::fstat(fd, &info) != 0) {
    std::error_code error = last_error();
    ::close(fd);
    return tl::unexpected(error);
  }
  return PinnedEntry(fd, {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)});
}

tl::expected<PinnedEntry, std::error_code> PinnedEntry::pin(const std::filesystem::path& path) {
  return pin_with(path, O_NOFOLLOW);
}

tl::expected<PinnedEntry, std::error_code> PinnedEntry::pin_directory(const std::filesystem::path& path) {
  return pin_with(path, O_DIRECTORY);
}

PinnedEntry::PinnedEntry(PinnedEntry&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), identity_(other.identity_) {}

PinnedEntry& PinnedEntry::operator=(PinnedEntry&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    identity_ = other.identity_;
  }
  return *this;
}

PinnedEntry::~PinnedEntry() {
  if (fd_ >= 0) ::close(fd_);
}

// The descriptor's own link, which the kernel follows to the open entry, not to a name.
std::filesystem::path PinnedEntry::current_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

tl::expected<bool, std::error_code> PinnedEntry::is_open_for_writing() const {
  // A lease needs a descriptor that reads; non-blocking, so that nothing waits on
  // an entry that is no file.
  const int fd = ::open(current_path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return tl::unexpected(last_error());
  struct stat info{};
  std::error_code error;
  if (::fstat(fd, &info) != 0) {
    error = last_error();
  } else if (!S_ISREG(info.st_mode)) {
    error = std::make_error_code(std::errc::invalid_argument);
  } else {
    // A lease broken while it is held (by an open under way when the entry went
    // out of others' reach) signals its holder, by default with SIGIO, which would
    // end this process: SIGURG is asked for instead, ignored unless handled.
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0 || ::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
      error = last_error();
    } else {
      ::fcntl(fd, F_SETLEASE, F_UNLCK);
    }
  }
  // Closing drops the lease in any case.
  ::close(fd);
  if (error == std::errc::resource_unavailable_try_again) return true;
  if (error) return tl::unexpected(error);
  return false;
}

std::error_code copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code error;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
  return error;
}

std::error_code remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

bool is_not_found(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

tl::expected<std::chrono::system_clock::time_point, std::error_code> modified_time(const std::filesystem::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return tl::unexpected(last_error());
  return detail::to_time_point(info.st_mtim);
}

std::error_code create_private_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return last_error();
  return {};
}

tl::expected<std::filesystem::path, std::error_code> executable_path() {
  // One readlink: the path is asked for each analytics event, so that a binary
  // renamed while it runs is reported under its new name.
  std::string path(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) return tl::unexpected(last_error());
    if (static_cast<std::size_t>(length) < path.size()) {
      path.resize(static_cast<std::size_t>(length));
      break;
    }
    path.resize(path.size() * 2);
  }
  // The kernel adds this suffix once the file the process runs from is removed or
  // replaced; the process still runs under the name before it. A file that really
  // bears the suffix is the executable itself, which the two stats tell.
  constexpr std::string_view kRemoved = " (deleted)";
  if (path.ends_with(kRemoved)) {
    struct stat named{};
    struct stat running{};
    const bool same_file = ::lstat(path.c_str(), &named) == 0 && ::stat("/proc/self/exe", &running) == 0 &&
                           named.st_dev == running.st_dev && named.st_ino == running.st_ino;
    if (!same_file) path.resize(path.size() - kRemoved.size());
  }
  return std::filesystem::path(std::move(path));
}

}  // namespace quorent::platform
