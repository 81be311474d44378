#pragma once

#include <cstdint>
#include <functional>

namespace quorent::application {

using ExitCallback = std::function<void()>;

// Adds work to run, in registration order, when `exit_application` is called.
// A registration that arrives while an exit is already running returns at once
// and its callback never runs.
void register_exit_callback(ExitCallback callback);

// Runs every registered callback once on the calling thread, then flushes the
// standard streams and ends the process with `code` (handed to the OS as a 32-bit
// value: -1 is seen as 255 by a POSIX parent). A callback that stops fatally does
// not keep the later callbacks or the exit from running. A second caller on
// another thread waits until the process has ended; the first code wins.
[[noreturn]] void exit_application(std::int32_t code);

// True once `exit_application` has been called on any thread: the process is on its
// way out and work that acts on the outside world should not start any more.
bool exit_begun();

// Flushes the standard streams and ends the process at once, running nothing else.
[[noreturn]] void end_process(std::int32_t code);

}  // namespace quorent::application
