#pragma once

#include <functional>
#include <string>
#include <thread>

namespace quorent::application {

// Starts a thread whose fatal stop ends only that thread. The name is the
// diagnostic name (shown by the default panic report); the OS name is cut to what
// the platform keeps; an empty name leaves the thread unnamed. The caller detaches or joins the returned thread. A thread
// that cannot be started is a fatal stop of the caller.
std::thread spawn_thread(std::string name, std::function<void()> body);

// Runs the program's main body on the calling (main) thread and ends the process:
// with the body's result when it returns, with 101 after a fatal stop. The process
// always ends through `_exit` after flushing standard streams, so detached threads
// and process-wide values are never torn down under each other.
[[noreturn]] void run_main(const std::function<int()>& body);

}  // namespace quorent::application
