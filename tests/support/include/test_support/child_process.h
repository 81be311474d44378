#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>

// Inside a forked child's body: reports the failed condition and ends the child with 1.
#define CHILD_CHECK(condition)                                                                \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      ::quorent::test_support::report_failed_child_check(__FILE__, __LINE__, #condition);     \
      return 1;                                                                               \
    }                                                                                         \
  } while (false)

namespace quorent::test_support {

// CHILD_CHECK's report: on `stderr`, which a child may point elsewhere than descriptor
// 2 (and so may have left null, the check being on that very stream), else straight on
// descriptor 2.
void report_failed_child_check(const char* file, int line, const char* condition);

// How a child ended: its exit code, or the signal that ended it.
struct ChildStatus {
  std::optional<int> exit_code;
  std::optional<int> signal;
  bool operator==(const ChildStatus&) const = default;
};

inline ChildStatus exited(int code) { return {code, std::nullopt}; }

inline void PrintTo(const ChildStatus& status, std::ostream* out) {
  if (status.exit_code) {
    *out << "exit code " << *status.exit_code;
  } else if (status.signal) {
    *out << "signal " << *status.signal;
  } else {
    *out << "no status";
  }
}

// How a child ends whose body let an exception out (it is printed first).
inline constexpr int kChildThrewExitCode = 125;

// A forked copy of the test process running `body`; the child ends with the body's
// result (through _exit) unless the body ends it first, and never goes back into
// the test. Fork only from a test process that runs no other threads.
class Child {
 public:
  explicit Child(const std::function<int()>& body);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills and reaps the child if it still runs.
  ~Child();

  // Waits for the end of the child; nothing when it still runs after `timeout`.
  std::optional<ChildStatus> wait_for(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A child that runs `body` with a descriptor to signal on: returns once the child has
// written to it, nothing when it did not within a minute (`body` returned first, or a
// hold it waits for was not had).
std::unique_ptr<Child> start_when_ready(const std::function<int(int ready)>& body);

// A child that takes an exclusive lock on its own descriptor of `folder`, as another
// process's turn in that folder does, then ends with what `then` returns (a `then`
// that never returns keeps the lock until the child is killed). Returns once the lock
// is held; nothing when the child could not take it within a minute.
std::unique_ptr<Child> hold_folder_lock(const std::filesystem::path& folder, const std::function<int()>& then);

// Runs `body` in a child and waits (generously) for its end.
ChildStatus run_in_child(const std::function<int()>& body);

// Whether this process may make a UTS namespace of its own (to change the host
// name a child sees); asked of a short-lived child so that this one keeps its own.
bool can_make_uts_namespace();

}  // namespace quorent::test_support
