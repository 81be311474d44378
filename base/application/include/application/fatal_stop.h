#pragma once

// Fatal stops: a broken invariant or an impossible set-up step. A stop runs the
// panic hook on the stopping thread, then unwinds that thread (releasing, and
// poisoning, the locks it holds). A thread started with `spawn_thread` ends there;
// on the main thread (`run_main`) the process ends with exit code 101.
//
// The stop travels as a `FatalStop` exception, which deliberately does not derive
// from std::exception: `catch (const std::exception&)` never swallows it. Code must
// not `catch (...)` without rethrowing, and must not raise a stop from a destructor
// or a noexcept function.

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace quorent::application {

// What the panic hook is handed.
struct FatalStopInfo {
  std::string_view message;
  // True when the message is a fixed text given at the stop, false when it was
  // composed at run time.
  bool fixed_text = true;
  std::source_location location;
  bool can_unwind = true;
  bool backtrace_suppressed = false;
};

// The unwinding payload. Only the thread wrapper and `run_main` catch it.
class FatalStop {
 public:
  explicit FatalStop(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// The text of a stop raised by using a poisoned lock.
inline constexpr std::string_view kPoisonedLockText = "called `Result::unwrap()` on an `Err` value";

[[noreturn]] void fatal_stop(std::string_view fixed_text,
                             std::source_location location = std::source_location::current());
[[noreturn]] void fatal_stop_composed(std::string text,
                                      std::source_location location = std::source_location::current());

using PanicHook = std::function<void(const FatalStopInfo&)>;

// Replaces the handler that runs at every fatal stop. Before one is installed, a
// stop writes "thread '<name>' panicked at <file>:<line>:<column>:" and the message
// to standard error. A stop raised while the hook runs on the same thread does not
// re-enter it: the process aborts, as a stop during a stop must.
void set_panic_hook(PanicHook hook);

// Runs the current hook for a failure that did not come through `fatal_stop`
// (an exception that escaped a thread body). Used by the thread wrapper.
void report_fatal_stop(const FatalStopInfo& info);

// Diagnostic name of the calling thread as given to `spawn_thread` ("main" on the
// main thread, "<unnamed>" elsewhere).
std::string current_thread_name();

}  // namespace quorent::application
