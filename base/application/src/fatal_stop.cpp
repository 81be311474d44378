#include "application/fatal_stop.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/unwaiting_output.h"
#include "thread_state.h"

namespace quorent::application {
namespace {

std::mutex& hook_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

PanicHook& hook_slot() {
  static auto* hook = new PanicHook;
  return *hook;
}

thread_local bool inside_hook = false;

// A report nobody reads must not keep the stop, or the abort after it, from happening.
// It goes through the stream's one writer, so it follows the log lines still on their
// way to the reader.
void write_stderr(const std::string& text) { (void)platform::UnwaitingOutput(STDERR_FILENO).write(text); }

void default_report(const FatalStopInfo& info) {
  write_stderr("thread '" + current_thread_name() + "' panicked at " + info.location.file_name() + ":" +
               std::to_string(info.location.line()) + ":" + std::to_string(info.location.column()) +
               ":\n" + std::string(info.message) + "\n");
}

}  // namespace

void set_panic_hook(PanicHook hook) {
  std::lock_guard<std::mutex> lock(hook_mutex());
  hook_slot() = std::move(hook);
}

void report_fatal_stop(const FatalStopInfo& info) {
  if (inside_hook) {
    write_stderr("fatal stop while handling a fatal stop: " + std::string(info.message) + "\n");
    platform::settle_unwaiting_outputs(std::chrono::milliseconds(100));
    std::abort();
  }
  PanicHook hook;
  {
    std::lock_guard<std::mutex> lock(hook_mutex());
    hook = hook_slot();
  }
  inside_hook = true;
  if (hook) {
    hook(info);
  } else {
    default_report(info);
  }
  inside_hook = false;
}

void fatal_stop(std::string_view fixed_text, std::source_location location) {
  report_fatal_stop(FatalStopInfo{fixed_text, true, location});
  throw FatalStop(std::string(fixed_text));
}

void fatal_stop_composed(std::string text, std::source_location location) {
  report_fatal_stop(FatalStopInfo{text, false, location});
  throw FatalStop(std::move(text));
}

std::string current_thread_name() { return detail::thread_name(); }

}  // namespace quorent::application
