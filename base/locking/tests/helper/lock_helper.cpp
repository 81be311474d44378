// A second process for the lock tests.
//   hold <path>           take the lock, print "locked", then wait to be killed
//   try <path> <marker>   take the lock and create <marker> while holding it
//   fds                   print the target of every open descriptor, one per line
// Exit codes: 0 done, 3 the lock is held elsewhere, 4 any other lock error, 2 usage.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "locking/file_lock.h"

namespace {

int exit_code_of(const quorent::locking::Error& error) {
  std::fprintf(stderr, "%s\n", error.text().c_str());
  return error.kind == quorent::locking::ErrorKind::AlreadyLocked ? 3 : 4;
}

int list_descriptors() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    std::printf("%s\n", std::filesystem::read_symlink(entry.path(), ignored).c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "hold" && argc == 3) {
    auto held = quorent::locking::FileLock(argv[2]).with_lock([] {
      std::printf("locked\n");
      std::fflush(stdout);
      for (;;) ::pause();
    });
    return exit_code_of(held.error());
  }
  if (mode == "try" && argc == 4) {
    auto ran = quorent::locking::FileLock(argv[2]).with_lock([&] { std::ofstream(argv[3]) << "ran\n"; });
    return ran ? 0 : exit_code_of(ran.error());
  }
  if (mode == "fds" && argc == 2) return list_descriptors();
  return 2;
}
