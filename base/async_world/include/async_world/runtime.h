#pragma once

// One process-wide pool of worker threads that runs detached tasks. Tasks that
// wait for something (the topic bridges) do not block a worker: they re-arm a
// wake-up and return, and the wake-up spawns them again.

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

namespace quorent::async_world {

using Task = std::function<void()>;

class Runtime {
 public:
  // Starts `workers` threads (at least one) that live until the process ends, so a
  // runtime is created with `new` and never destroyed.
  explicit Runtime(std::size_t workers);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs the task on a worker, detached. A fatal stop inside the task ends only
  // that task (the panic hook has reported it); the worker goes on.
  void spawn_task(Task task);

  std::size_t worker_count() const { return worker_count_; }

 private:
  struct State;
  static void run_worker(State* state);
  State* state_;
  std::size_t worker_count_;
};

// The process-wide runtime, one worker per logical processor, built on first use
// (once, even under concurrent first use).
Runtime& global_runtime();

// True on a worker thread of any runtime.
bool on_runtime_worker();

namespace detail {
[[noreturn]] void stop_run_to_completion_on_worker();
}

// Runs the operation on the calling thread until it finishes and returns its
// result. The operation may hand work to the runtime and wait for it, which would
// starve the pool if the caller were itself a worker: calling this from a worker
// thread is a fatal stop.
template <typename Operation>
std::invoke_result_t<Operation> run_to_completion(Operation&& operation) {
  if (on_runtime_worker()) detail::stop_run_to_completion_on_worker();
  return std::forward<Operation>(operation)();
}

}  // namespace quorent::async_world
