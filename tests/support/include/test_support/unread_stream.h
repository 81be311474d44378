#pragma once

// Streams whose reader was away or does not read, for the suites of outputs that must
// never wait for them. Header only: reading until the outputs settle asks the platform
// library, which the support library does not link; only suites that link it include
// this.

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/unwaiting_output.h"

namespace quorent::test_support {

// Opens the named FIFO at `fifo` for writing as a shell leaves it once the reader it
// had has gone: a reader is there while the writer opens, so the open does not wait,
// then leaves. The writer's description waits unless `writer_flags` says otherwise.
// -1 (errno set) when an open fails.
inline int open_fifo_whose_reader_went(const std::filesystem::path& fifo, int writer_flags = 0) {
  const int away = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (away < 0) return -1;
  const int writer = ::open(fifo.c_str(), O_WRONLY | writer_flags);
  const int error = errno;
  ::close(away);
  errno = error;
  return writer;
}

// Reads from `reader` until at least `at_least` bytes came, the process's unwaiting
// outputs hold nothing more and nothing is left to read, or no writer is left; within
// a minute. A terminal passes what is written on a moment later, so a caller that knows
// how much was taken says so.
inline std::string read_until_settled(int reader, std::size_t at_least = 0) {
  std::string arrived;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < give_up) {
    const bool settled =
        arrived.size() >= at_least && platform::settle_unwaiting_outputs(std::chrono::milliseconds(0));
    pollfd ready{reader, POLLIN, 0};
    if (::poll(&ready, 1, settled ? 0 : 50) <= 0) {
      if (settled) break;
      continue;
    }
    char buffer[65536];
    const ssize_t n = ::read(reader, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    arrived.append(buffer, static_cast<std::size_t>(n));
  }
  return arrived;
}

}  // namespace quorent::test_support
