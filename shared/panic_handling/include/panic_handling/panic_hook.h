#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "application/fatal_stop.h"

namespace quorent::panic_handling {

// Makes every later fatal stop run `panic_hook` on the stopping thread.
void install_panic_hook();

// Logs the stop with a backtrace (once logging is set up), publishes
// "process-panicked", lets the send queue handle it, and logs the renderings of the
// earlier stops of the process, newest first. A stop on the main thread ends the
// process, so the queue is drained and ended; a stop elsewhere ends one thread
// while the process goes on, so the hook only waits a bounded time for its own
// event to be sent and leaves the queue running.
void panic_hook(const application::FatalStopInfo& info);
// The same, told whether the process ends with this stop.
void panic_hook(const application::FatalStopInfo& info, bool process_ends);

// How long a stop that does not end the process waits for its event to be sent.
inline constexpr std::chrono::seconds kPanickedEventWait{5};

// The send queue's exit request, run by the hook after it published its event on a
// stop that ends the process. It must return once the queued events are handled, and must not wait without end
// (no queue started yet, or the hook running on the send loop itself). Until one is
// set, the hook asks nothing.
void set_request_queue_exit(std::function<void()> request);

// The stop's location and flags; the message only as a placeholder, since a
// composed message may carry anything.
std::string render_fatal_stop_info(const application::FatalStopInfo& info);

}  // namespace quorent::panic_handling
