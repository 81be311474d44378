#pragma once

// Starts the wd_test_child helper program and owns it: the child is killed and reaped
// when the value goes, unless the test reaped it first.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorent::test_support {

// Full path of the built helper program.
std::string wd_test_child_path();

// setpriv, through which a test running as root starts a program as another user.
inline constexpr const char* kSetprivPath = "/usr/bin/setpriv";

// The command that runs `program` with `args` as `user` (its group the same number,
// no supplementary groups), or as they are without a user.
std::vector<std::string> command_as(std::optional<uid_t> user, const std::string& program,
                                    const std::vector<std::string>& args);

class TestChild {
 public:
  // Runs the helper with these arguments and waits (up to `deadline`) for its "ready"
  // line. Lines printed before it are kept in `lines()`. A helper that fails to get
  // ready throws std::runtime_error. With `user`, the helper runs as that user.
  static TestChild start(const std::vector<std::string>& args,
                         std::chrono::seconds deadline = std::chrono::seconds(60),
                         std::optional<uid_t> user = std::nullopt);

  TestChild(TestChild&& other) noexcept;
  TestChild& operator=(TestChild&&) = delete;
  TestChild(const TestChild&) = delete;
  TestChild& operator=(const TestChild&) = delete;
  ~TestChild();

  pid_t pid() const { return pid_; }
  const std::vector<std::string>& lines() const { return lines_; }
  // The value after "zombie " on a line of --spawn-zombie.
  std::optional<pid_t> zombie_pid() const;

  // Blocks until the child ends and returns its waitpid status.
  int wait();
  // Sends SIGKILL to the child (only this child) and reaps it.
  void kill_and_wait();

 private:
  TestChild(pid_t pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
  std::vector<std::string> lines_;
};

}  // namespace quorent::test_support
