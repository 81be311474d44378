#include "application/application.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "application/fatal_stop.h"
#include "platform/unwaiting_output.h"

namespace quorent::application {
namespace {

struct ExitRegistry {
  std::mutex mutex;
  std::vector<ExitCallback> callbacks;
  bool exiting = false;
  std::thread::id exiting_thread;
  std::int32_t exit_code = 0;
};

// Readable without the registry's lock, so a check never waits on a running exit.
std::atomic<bool> exit_started{false};
// Steady-clock ticks of the moment the running exit was asked for; set before
// `exit_started`.
std::atomic<std::chrono::steady_clock::rep> exit_requested_ticks{0};

ExitRegistry& registry() {
  static auto* instance = new ExitRegistry;
  return *instance;
}

[[noreturn]] void wait_for_process_end() {
  // The exiting thread ends the process; nothing ever wakes this wait.
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) never.wait(lock);
}

bool is_exiting_thread(ExitRegistry& r) {
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.exiting_thread == std::this_thread::get_id();
}

}  // namespace

void register_exit_callback(ExitCallback callback) {
  ExitRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.exiting) return;
  r.callbacks.push_back(std::move(callback));
}

void exit_application(std::int32_t code) { exit_application(code, std::chrono::steady_clock::now()); }

void exit_application(std::int32_t code, std::chrono::steady_clock::time_point requested) {
  // A moment still to come cannot be when the exit was asked for.
  requested = std::min(requested, std::chrono::steady_clock::now());
  ExitRegistry& r = registry();
  std::vector<ExitCallback> callbacks;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.exiting) {
      // A callback that asks for the exit again: the exit is already on its way.
      if (r.exiting_thread == std::this_thread::get_id()) end_process(r.exit_code);
    } else {
      r.exiting = true;
      exit_requested_ticks.store(requested.time_since_epoch().count());
      exit_started.store(true);
      r.exiting_thread = std::this_thread::get_id();
      r.exit_code = code;
      callbacks.swap(r.callbacks);
    }
  }
  // Another thread is exiting. Its lock is not held while it runs the callbacks,
  // so a callback may still register (and be refused) instead of hanging.
  if (callbacks.empty() && !is_exiting_thread(r)) wait_for_process_end();

  for (auto& callback : callbacks) {
    try {
      callback();
    } catch (const FatalStop&) {
      // Reported by the panic hook where it happened; the remaining callbacks and
      // the exit still run.
    } catch (const std::exception& e) {
      std::string text = e.what();
      report_fatal_stop(FatalStopInfo{text, false, std::source_location::current()});
    }
    callback = nullptr;
  }
  end_process(code);
}

bool exit_begun() { return exit_started.load(); }

std::optional<std::chrono::steady_clock::time_point> exit_requested_at() {
  if (!exit_started.load()) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(exit_requested_ticks.load()));
}

void end_process(std::int32_t code) {
  std::fflush(nullptr);
  // The last log lines may still be on their way to a reader that only a thread can
  // wait for: a moment for them, and no more for a reader that stopped.
  platform::settle_unwaiting_outputs(std::chrono::milliseconds(100));
  ::_exit(code);
}

}  // namespace quorent::application
