#include "platform/random.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/unwaiting_output.h"

namespace quorent::platform {

void random_bytes(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The abort must not wait for a reader of standard error that stopped reading.
    (void)UnwaitingOutput(STDERR_FILENO).write("the system's random source cannot be read\n");
    settle_unwaiting_outputs(std::chrono::milliseconds(100));
    std::abort();
  }
}

}  // namespace quorent::platform
