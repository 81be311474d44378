#include "platform/process_limits.h"

#include <sys/resource.h>

#include <cerrno>
#include <csignal>

namespace quorent::platform {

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
