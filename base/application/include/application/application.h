#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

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

// The same for an exit asked for at `requested` (no later than now): work that the
// exit bounds in time counts from that moment, not from this call. A caller that
// notices a request only some time after it was made passes the earliest moment the
// request can have been made.
[[noreturn]] void exit_application(std::int32_t code, std::chrono::steady_clock::time_point requested);

// When the exit that is running was asked for; nothing while no exit has begun.
std::optional<std::chrono::steady_clock::time_point> exit_requested_at();

// True once `exit_application` has been called on any thread: the process is on its
// way out and work that acts on the outside world should not start any more.
bool exit_begun();

// Flushes the standard streams and ends the process at once, running nothing else.
[[noreturn]] void end_process(std::int32_t code);

}  // namespace quorent::application
