/*
 * The worker pool. spawn_task pushes onto a shared queue under its mutex and wakes one worker.
 * Each detached worker loops forever, taking the oldest task and running it outside the lock.
 * State is created with new and never freed, because the detached workers use it for as long as
 * they run.
 */
#include "async_world/runtime.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "application/fatal_stop.h"
#include "application/thread.h"

namespace quorent::async_world {
namespace {

thread_local bool is_worker = false;

}  // namespace

struct Runtime::State {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Task> queue;
};

// hardware_concurrency may return 0, and 0 becomes one worker, so global_runtime always has a
// thread to run tasks.
Runtime::Runtime(std::size_t workers) : state_(new State), worker_count_(workers == 0 ? 1 : workers) {
  for (std::size_t i = 0; i < worker_count_; ++i) {
    State* state = state_;
    // Only the State pointer is captured, not this, so the workers depend on State alone.
    application::spawn_thread("async-worker", [state] { run_worker(state); }).detach();
  }
}

void Runtime::spawn_task(Task task) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->queue.push_back(std::move(task));
  }
  state_->ready.notify_one();
}

void Runtime::run_worker(State* state) {
  // Marks the thread so that run_to_completion can refuse to block a worker.
  is_worker = true;
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->ready.wait(lock, [state] { return !state->queue.empty(); });
      task = std::move(state->queue.front());
      state->queue.pop_front();
    }
    // Each task is caught on its own, so a failing task never ends the worker. A non-FatalStop
    // exception has not been reported yet, so it is reported here.
    try {
      task();
    } catch (const application::FatalStop&) {
      // Already reported by the panic hook; only this task ends.
    } catch (const std::exception& e) {
      std::string text = e.what();
      application::report_fatal_stop(application::FatalStopInfo{text, false, std::source_location::current()});
    }
  }
}

Runtime& global_runtime() {
  static auto* runtime = new Runtime(std::thread::hardware_concurrency());
  return *runtime;
}

bool on_runtime_worker() { return is_worker; }

namespace detail {

void stop_run_to_completion_on_worker() {
  application::fatal_stop(
      "run_to_completion was called from a worker thread of the async_world runtime, which would "
      "block the thread that drives the tasks it waits for");
}

}  // namespace detail
}  // namespace quorent::async_world
