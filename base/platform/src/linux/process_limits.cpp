/*
 * Prepares process-wide state at startup. It fills closed standard streams with /dev/null and
 * ignores SIGPIPE, so a write to a closed pipe fails with EPIPE instead of ending the process. It
 * also lifts the open-file soft limit to the hard limit and returns the limit in force.
 */
#include "platform/process_limits.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace quorent::platform {

void open_closed_standard_streams() {
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    // Only a stream that fcntl reports as EBADF is filled; any other result leaves it alone.
    if (::fcntl(stream, F_GETFD) != -1 || errno != EBADF) continue;
    // Every lower number is open by now, so the open takes this one. Not close-on-exec:
    // a child gets the same streams.
    int fd = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (fd >= 0 && fd != stream) ::close(fd);
  }
}

void ignore_broken_pipe_signal() {
  struct sigaction action{};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

tl::expected<std::uint64_t, std::error_code> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return tl::unexpected(std::error_code(errno, std::system_category()));
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return tl::unexpected(std::error_code(errno, std::system_category()));
    }
    limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace quorent::platform
