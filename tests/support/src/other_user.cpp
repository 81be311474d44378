#include "test_support/other_user.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>

namespace quorent::test_support {

bool become_other_user() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
         ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0 && ::prctl(PR_SET_DUMPABLE, 1) == 0;
}

bool opens_for_itself(int fd) {
  const int own = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (own < 0) return false;
  ::close(own);
  return true;
}

}  // namespace quorent::test_support
