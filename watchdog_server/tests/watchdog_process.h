#pragma once

// The real WD-Quorent binary in a subprocess with HOME, the XDG folders and both
// product locations inside a test's folder, and what tests of it share.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_support/temp_dir.h"
#include "test_support/temp_env.h"
#include "test_support/text.h"
#include "test_support/wd_test_child.h"

extern char** environ;

namespace quorent::watchdog_server {

namespace watchdog_process {
namespace fs = std::filesystem;
using test_support::read_file;
using namespace std::chrono_literals;

struct Finished {
  // Exit code, or 128 + signal.
  int code = -1;
  std::string out;
  std::string err;
};

// As the `stderr_fd` of a Watchdog: it starts with standard input, output and error
// all closed, as a parent that closed them before starting it leaves them.
inline constexpr int kClosedStandardStreams = -2;

// One watchdog process with HOME, the XDG folders and both product locations inside
// `root`, so it never sees the user's real folders.
class Watchdog {
 public:
  // `extra_env` entries replace variables of the same name; `stderr_fd`, when given,
  // becomes the process's standard error in place of a file. With `user`, the watchdog
  // runs as that user (the test runs as root and `root` is that user's).
  Watchdog(const fs::path& root, std::vector<std::string> args, const std::vector<std::string>& extra_env = {},
           int stderr_fd = -1, std::optional<uid_t> user = std::nullopt)
      : root_(root) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      static const char* kReplaced[] = {"HOME=", "XDG_", "QUORENT_", "SSL_CERT_FILE=", "http_proxy=",
                                        "https_proxy=", "HTTP_PROXY=", "HTTPS_PROXY=", "ALL_PROXY=",
                                        "all_proxy=", "NO_PROXY=", "no_proxy="};
      bool replaced = false;
      for (const char* prefix : kReplaced) replaced = replaced || entry.rfind(prefix, 0) == 0;
      if (!replaced) env.push_back(entry);
    }
    env.push_back("HOME=" + (root / "home").string());
    env.push_back("XDG_CONFIG_HOME=" + (root / "home/.config").string());
    env.push_back("QUORENT_CONFIG_LOCATION=" + (root / "config").string());
    env.push_back("QUORENT_DATA_LOCATION=" + (root / "data").string());
    for (const std::string& entry : extra_env) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
      env.push_back(entry);
    }
    fs::create_directories(root / "home/.config");
    fs::create_directories(root / "data/Quorent");

    std::vector<std::string> argv_text = test_support::command_as(user, QUORENT_WD_BINARY, args);
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    out_path_ = root / ("out-" + std::to_string(counter_) + ".txt");
    err_path_ = root / ("err-" + std::to_string(counter_++) + ".txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (stderr_fd == kClosedStandardStreams) {
      for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) posix_spawn_file_actions_addclose(&actions, fd);
    } else if (stderr_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    int rc = posix_spawn(&pid_, argv_text.front().c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
  }
  ~Watchdog() {
    if (pid_ > 0 && !finished_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Waits for the end of the process; the test fails when it outlives `deadline`.
  Finished wait(std::chrono::seconds deadline = 120s) {
    Finished result;
    auto until = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    while (true) {
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the watchdog did not end in time";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    finished_ = true;
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(out_path_);
    result.err = read_file(err_path_);
    return result;
  }

  std::string err_so_far() const { return read_file(err_path_); }
  pid_t pid() const { return pid_; }
  // Running, or ended and not yet waited for by `wait`.
  bool alive() const {
    siginfo_t info{};
    return pid_ > 0 && !finished_ &&
           ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }
  fs::path monitoring_dir() const { return root_ / "config/Quorent/monitoring"; }

 private:
  static inline std::atomic<int> counter_{0};
  fs::path root_;
  fs::path out_path_;
  fs::path err_path_;
  pid_t pid_ = -1;
  bool finished_ = false;
};

inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds deadline = 60s) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Holds "watchdog.lock" the way another watchdog would.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& monitoring_dir) {
    fs::create_directories(monitoring_dir);
    fd_ = ::open((monitoring_dir / "watchdog.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~HeldLock() { ::close(fd_); }

 private:
  int fd_ = -1;
};

using test_support::occurrences;

// True while some process holds the lock on the file now at `lock`.
inline bool lock_taken(const fs::path& lock) {
  int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return taken;
}
}  // namespace watchdog_process

}  // namespace quorent::watchdog_server
