/*
 * Runs test code in forked copies of the test process and reports how they ended. A Child forks
 * when it is built and runs its body in the copy, which always leaves through _exit and never
 * returns into the test. The parent polls with wait_for, and the destructor kills and reaps any
 * child still unreaped. start_when_ready gives the child a pipe end on which it writes one byte
 * once it is set up, and returns only after that byte arrives; hold_folder_lock uses it to hold an
 * exclusive flock.
 */
#include "test_support/child_process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

namespace quorent::test_support {
namespace {

// A normal exit gives its code; any other status is read as the signal that ended the child.
ChildStatus decode(int status) {
  if (WIFEXITED(status)) return {WEXITSTATUS(status), std::nullopt};
  return {std::nullopt, WTERMSIG(status)};
}

}  // namespace

void report_failed_child_check(const char* file, int line, const char* condition) {
  // The message is flushed at once because the child may end with _exit, which flushes nothing.
  // Without stderr, the text goes straight to descriptor 2.
  if (std::FILE* out = stderr; out != nullptr) {
    std::fprintf(out, "%s:%d: %s\n", file, line, condition);
    std::fflush(out);
    return;
  }
  const std::string text = std::string(file) + ":" + std::to_string(line) + ": " + condition + "\n";
  // write may take only part of the text, so it loops. It retries on EINTR and gives up on an
  // error or a zero-length write.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t written = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    done += static_cast<std::size_t>(written);
  }
}

Child::Child(const std::function<int()>& body) {
  // Flushing before fork keeps unwritten stdio output from being printed twice, once by each
  // process.
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) {
    ADD_FAILURE() << "fork failed";
    return;
  }
  if (pid_ == 0) {
    // An exception must end the copy here: carried on into the test, the copy would
    // run the test's next steps and tear its fixture down, a temporary folder that
    // the parent and the other children still use included.
    int code = kChildThrewExitCode;
    // If the body throws, code keeps kChildThrewExitCode.
    try {
      code = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child %d: exception: %s\n", static_cast<int>(::getpid()), e.what());
    } catch (...) {
      std::fprintf(stderr, "child %d: exception\n", static_cast<int>(::getpid()));
    }
    // _exit skips the copied test's atexit handlers and static destructors. The flush is the only
    // way the child's buffered output gets out.
    std::fflush(nullptr);
    ::_exit(code);
  }
}

Child::~Child() {
  // There is nothing to do when fork failed or wait_for already reaped the child. A running child
  // is killed rather than awaited, so destruction never blocks on its body.
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // The wait is retried on EINTR, so the killed child is always reaped and not left a zombie.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::optional<ChildStatus> Child::wait_for(std::chrono::milliseconds timeout) {
  // Without a child the result is an empty ChildStatus, with neither a code nor a signal.
  if (pid_ <= 0) return ChildStatus{};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      return decode(status);
    }
    if (done < 0 && errno != EINTR) return ChildStatus{};
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // The child is polled every 10 ms, so a 100 ms timeout means about ten waitpid calls.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::unique_ptr<Child> start_when_ready(const std::function<int(int ready)>& body) {
  int held[2];
  if (::pipe(held) != 0) return nullptr;
  // The lambda captures by reference. That holds because the child runs it inside the Child
  // constructor, before this frame ends.
  auto child = std::make_unique<Child>([&] {
    ::close(held[0]);
    return body(held[1]);
  });
  ::close(held[1]);
  char byte = 0;
  pollfd ready{held[0], POLLIN, 0};
  // The child counts as ready only when one byte arrives within 60 s. Otherwise nullptr is
  // returned, and the Child's destructor kills and reaps it.
  const bool signalled = ::poll(&ready, 1, 60'000) == 1 && ::read(held[0], &byte, 1) == 1;
  ::close(held[0]);
  return signalled ? std::move(child) : nullptr;
}

std::unique_ptr<Child> hold_folder_lock(const std::filesystem::path& folder, const std::function<int()>& then) {
  return start_when_ready([&](int ready) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // flock blocks until the lock is free, and "h" is written only once it is held. fd stays open,
    // so the lock lasts while then() runs and until the child exits.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready, "h", 1) != 1) return 1;
    return then();
  });
}

ChildStatus run_in_child(const std::function<int()>& body) {
  Child child(body);
  auto status = child.wait_for(std::chrono::minutes(1));
  if (!status) {
    ADD_FAILURE() << "child " << child.pid() << " did not end within a minute";
    return {};
  }
  return *status;
}

bool can_make_uts_namespace() {
  const pid_t probe = ::fork();
  if (probe < 0) return false;
  // unshare here affects only the probe child, never the test process.
  if (probe == 0) ::_exit(::unshare(CLONE_NEWUTS) == 0 ? 0 : 1);
  int status = 0;
  while (::waitpid(probe, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace quorent::test_support
