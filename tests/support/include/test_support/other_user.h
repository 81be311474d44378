#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace quorent::test_support {

// An unprivileged user that no test file belongs to ("nobody").
inline constexpr uid_t kOtherUser = 65534;

// A user and group id that no account holds, for a case that needs folders its process
// cannot read: root reads every folder, whatever its mode. Taken by the test process
// before it forks, so that the parent and its child agree on it.
uid_t spare_user();

// Gives `path` and everything under it to `user` (its group too), without following
// links.
bool give_to(const std::filesystem::path& path, uid_t user);

// Makes the calling process that user, with its group and no other. For a forked
// child only: there is no way back.
bool become(uid_t user);

// Gives up root for the other user's ids, as `sudo -u` or `runuser` leave a program:
// what it opens is judged against that user, and its /proc entries are its own again.
// For a forked child only: there is no way back.
bool become_other_user();

// Whether this process could open the descriptor's own /proc entry for writing without
// waiting (errno says why not), as an output of its own would be had.
bool opens_for_itself(int fd);

// The first folder above `path` that users other than its owner cannot pass through
// (a temporary folder made inside one private to root, TMPDIR pointed at it): a case
// run as a user of its own has nothing to try there.
std::optional<std::filesystem::path> closed_to_other_users(const std::filesystem::path& path);

}  // namespace quorent::test_support
