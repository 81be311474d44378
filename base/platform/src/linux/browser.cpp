/*
 * Starts xdg-open, looked up on PATH, on the address with all three standard streams on the null
 * device, and returns the child's pid. The child is not waited for here, so the caller passes that
 * pid to reap_child once, or the ended child stays a zombie.
 */
#include "platform/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace quorent::platform {
namespace {

constexpr const char* kOpener = "xdg-open";

class FileActions {
 public:
  // ok_ records whether init succeeded, so only an initialized set is destroyed, and null_streams
  // then reports ENOMEM instead of using it.
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  int null_streams() {
    if (!ok_) return ENOMEM;
    if (int e = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) return e;
    if (int e = ::posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0)) return e;
    return ::posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

}  // namespace

tl::expected<pid_t, std::string> open_in_default_browser(const std::string& address) {
  FileActions actions;
  if (int error = actions.null_streams()) return tl::unexpected(std::string(std::strerror(error)));
  std::string program(kOpener);
  std::string argument = address;
  // posix_spawnp takes writable strings, hence the copies; the array ends with a null pointer.
  std::vector<char*> argv{program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  int error = ::posix_spawnp(&pid, kOpener, actions.get(), nullptr, argv.data(), environ);
  if (error == ENOENT) return tl::unexpected(std::string(kNoDefaultBrowser));
  if (error != 0) return tl::unexpected(std::string(std::strerror(error)));
  return pid;
}

void reap_child(pid_t pid) {
  int status = 0;
  // Retries only when a signal interrupts the wait; any other failure, such as a pid that is not a
  // child, ends it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace quorent::platform
