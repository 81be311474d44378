/*
 * Starts the helper program, through setpriv when a user is given, and hands back a TestChild only
 * once the helper prints its "ready" line. Output before that line is split into lines and kept,
 * which is where zombie_pid looks. The child object owns the pipe's read end and the process: its
 * destructor kills and reaps unless wait already reaped it.
 */
#include "test_support/wd_test_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace quorent::test_support {

std::string wd_test_child_path() { return QUORENT_WD_TEST_CHILD; }

std::vector<std::string> command_as(std::optional<uid_t> user, const std::string& program,
                                    const std::vector<std::string>& args) {
  std::vector<std::string> command;
  if (user) {
    const std::string id = std::to_string(*user);
    // For user 1000 this gives setpriv --reuid=1000 --regid=1000 --clear-groups -- program args,
    // where "--" keeps the helper's own options from being read as setpriv's.
    command = {kSetprivPath, "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
  }
  command.push_back(program);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

TestChild TestChild::start(const std::vector<std::string>& args, std::chrono::seconds deadline,
                           std::optional<uid_t> user) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);

  std::vector<std::string> owned = command_as(user, wd_test_child_path(), args);
  // The first element is the full path of setpriv or the helper, since posix_spawn does not search
  // PATH.
  const std::string program = owned.front();
  std::vector<char*> argv;
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error("posix_spawn failed");
  }
  // From here on, every throw below still kills and reaps the helper through the destructor.
  TestChild child(pid, pipe_fds[0]);

  auto until = std::chrono::steady_clock::now() + deadline;
  std::string pending;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("helper did not get ready in time");
    pollfd poller{child.out_fd_, POLLIN, 0};
    int ready = ::poll(&poller, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll timeout loops back to the deadline check, which then throws.
    if (ready <= 0) continue;
    char buffer[256];
    ssize_t got = ::read(child.out_fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error("helper ended before it was ready");
    pending.append(buffer, static_cast<std::size_t>(got));
    // A partial line stays in pending until its newline arrives in a later read.
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.rfind("ready ", 0) == 0) return child;
      child.lines_.push_back(std::move(line));
    }
  }
}

// The moved-from object keeps pid -1 and fd -1, so its destructor does nothing.
TestChild::TestChild(TestChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      reaped_(other.reaped_),
      lines_(std::move(other.lines_)) {}

TestChild::~TestChild() {
  if (pid_ > 0 && !reaped_) kill_and_wait();
  if (out_fd_ >= 0) ::close(out_fd_);
}

std::optional<pid_t> TestChild::zombie_pid() const {
  for (const auto& line : lines_) {
    // The first "zombie " line wins; substr(7) skips that prefix, and std::stol throws on a value
    // that is not a number.
    if (line.rfind("zombie ", 0) == 0) return static_cast<pid_t>(std::stol(line.substr(7)));
  }
  return std::nullopt;
}

int TestChild::wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    // On an error other than EINTR, reaped_ stays false, so the destructor will try again.
    if (errno != EINTR) return -1;
  }
  reaped_ = true;
  return status;
}

void TestChild::kill_and_wait() {
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait();
}

}  // namespace quorent::test_support
