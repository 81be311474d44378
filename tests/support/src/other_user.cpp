#include "test_support/other_user.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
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

std::optional<std::filesystem::path> closed_to_other_users(const std::filesystem::path& path) {
  for (std::filesystem::path above = path.parent_path(); above != above.root_path(); above = above.parent_path()) {
    struct stat info {};
    if (::stat(above.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return above;
  }
  return std::nullopt;
}

}  // namespace quorent::test_support
