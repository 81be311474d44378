#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace quorent::test_support {

// "nobody": an unprivileged account that every system has and that no test file
// belongs to.
inline constexpr uid_t kNobody = 65534;

// A user and group id that no account holds, for a case that needs folders its process
// cannot read: root reads every folder, whatever its mode. Taken by the test process
// before it forks, so that the parent and its child agree on it.
uid_t unused_user_id();

// Gives `path` and everything under it to `user` (its group too), without following
// links.
bool give_to(const std::filesystem::path& path, uid_t user);

// Gives up root for good: every user and group id of the calling process becomes
// `user`, with no supplementary group. The process stays as setuid leaves it, not
// dumpable: its /proc entries stay root's, so it cannot reopen its own descriptors
// there. For a forked child only: there is no way back.
bool drop_root_for(uid_t user);

// Gives up root for nobody's ids as `sudo -u nobody` or `runuser` leave a program
// (drop_root_for, then dumpable again as after an exec): what it opens is judged
// against that user, and its /proc entries are its own again. For a forked child
// only: there is no way back.
bool drop_root_like_sudo();

// Whether this process could open the descriptor's own /proc entry for writing without
// waiting (errno says why not), as an output of its own would be had.
bool opens_for_itself(int fd);

// The first folder above `path` that users other than its owner cannot pass through
// (a temporary folder made inside one private to root, TMPDIR pointed at it): a case
// run as a user of its own has nothing to try there.
std::optional<std::filesystem::path> closed_to_other_users(const std::filesystem::path& path);

}  // namespace quorent::test_support
