#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>

namespace quorent::test_support {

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

// A forked copy of the test process running `body`; the child ends with the body's
// result (through _exit) unless the body ends it first. Fork only from a test
// process that runs no other threads.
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

// Runs `body` in a child and waits (generously) for its end.
ChildStatus run_in_child(const std::function<int()>& body);

}  // namespace quorent::test_support
