/*
 * Helps tests act as another user: it picks a user id from the process id, gives a tree to that
 * user, and drops root privileges. It also checks whether a descriptor reopens for writing and
 * finds an ancestor folder other users cannot search.
 */
#include "test_support/other_user.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace quorent::test_support {

// The low 16 bits of the pid are added to a high base, so pid 0x12345 gives 0x30002345.
uid_t unused_user_id() { return 0x3000'0000 + static_cast<uid_t>(::getpid() & 0xffff); }

bool give_to(const std::filesystem::path& path, uid_t user) {
  // lchown changes symlinks themselves, not their targets. The top path goes first, and the walk
  // stops at the first failure.
  if (::lchown(path.c_str(), user, user) != 0) return false;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator entry(path, error), end; !error && entry != end;
       entry.increment(error)) {
    if (::lchown(entry->path().c_str(), user, user) != 0) return false;
  }
  return !error;
}

bool drop_root_for(uid_t user) {
  // Groups and the group id must change while still root, since once setresuid drops root they can
  // no longer be changed.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(user, user, user) == 0 && ::setresuid(user, user, user) == 0;
}

bool drop_root_like_sudo() { return drop_root_for(kNobody) && ::prctl(PR_SET_DUMPABLE, 1) == 0; }

bool opens_for_itself(int fd) {
  // The reopen through /proc checks write access with the current credentials. O_NONBLOCK keeps a
  // FIFO from blocking the open.
  const int own = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (own < 0) return false;
  ::close(own);
  return true;
}

std::optional<std::filesystem::path> closed_to_other_users(const std::filesystem::path& path) {
  // Every ancestor up to, but not including, the root is checked. The first one that cannot be
  // stat'ed or lacks the others' search bit is returned.
  for (std::filesystem::path above = path.parent_path(); above != above.root_path(); above = above.parent_path()) {
    struct stat info {};
    if (::stat(above.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return above;
  }
  return std::nullopt;
}

}  // namespace quorent::test_support
