#include "platform/unwaiting_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace quorent::platform {
namespace {

// How long the rest of a text already begun may wait for room: long enough for a
// reader that is only slow, short enough that one that stopped costs little.
constexpr auto kRestWait = std::chrono::milliseconds(100);

}  // namespace

UnwaitingOutput::UnwaitingOutput(int fd) : fd_(fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return;
  if (S_ISSOCK(info.st_mode)) {
    kind_ = Kind::Socket;
    return;
  }
  if (!S_ISFIFO(info.st_mode) && !(S_ISCHR(info.st_mode) && ::isatty(fd))) return;
  // Opening the descriptor's own entry under /proc gives a new open of the same pipe or
  // terminal, whose flags are this process's alone. Where that fails (no /proc, a pipe
  // whose reader is gone), the shared one is written as usual.
  const std::string own = "/proc/self/fd/" + std::to_string(fd);
  int opened;
  do {
    opened = ::open(own.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) return;
  fd_ = opened;
  kind_ = Kind::Own;
}

UnwaitingOutput::~UnwaitingOutput() {
  if (kind_ == Kind::Own) ::close(fd_);
}

bool UnwaitingOutput::write(std::string_view text) const {
  const auto deadline = std::chrono::steady_clock::now() + kRestWait;
  bool begun = false;
  while (!text.empty()) {
    const ssize_t n = kind_ == Kind::Socket ? ::send(fd_, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                            : ::write(fd_, text.data(), text.size());
    if (n > 0) {
      begun = true;
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !begun) return false;
    // Part of the text is out: the rest follows if room comes soon.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd_, POLLOUT, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
  }
  return true;
}

}  // namespace quorent::platform
