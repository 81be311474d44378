/*
 * Tests of the runtime: a fatal stop inside a spawned task ends only that task, and the same
 * worker still runs the next task. run_to_completion returns its callable's result on a plain
 * thread. Called from a worker, it is a fatal stop whose message reaches the panic hook.
 */
#include "async_world/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <string>

#include "application/fatal_stop.h"

namespace quorent::async_world {
namespace {

TEST(Runtime, FatalStopEndsOnlyItsTaskAndTheWorkerGoesOn) {
  application::set_panic_hook([](const application::FatalStopInfo&) {});
  // There is one worker, so the second task must run on the worker the first task stopped on. The
  // runtime is never deleted.
  static Runtime& runtime = *new Runtime(1);
  std::promise<int> later;
  runtime.spawn_task([] { application::fatal_stop("task broke"); });
  runtime.spawn_task([&later] { later.set_value(on_runtime_worker() ? 6 : 0); });
  auto result = later.get_future();
  // The wait is bounded, so a dead worker fails the test instead of hanging it.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(result.get(), 6);
}

TEST(Runtime, RunToCompletionRunsOnThePlainCallingThread) {
  EXPECT_FALSE(on_runtime_worker());
  EXPECT_EQ(run_to_completion([] { return std::string("done"); }), "done");
}

TEST(Runtime, RunToCompletionOnAWorkerIsAFatalStop) {
  // The threadsafe style runs the death test in a fresh copy of the binary, which suits a process
  // that already has runtime threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The hook writes the message and exits with code 7, which EXPECT_EXIT checks. pause() keeps the
  // child waiting until the worker stops it.
  EXPECT_EXIT(
      {
        application::set_panic_hook([](const application::FatalStopInfo& info) {
          (void)!::write(STDERR_FILENO, info.message.data(), info.message.size());
          ::_exit(7);
        });
        global_runtime().spawn_task([] { run_to_completion([] { return 1; }); });
        for (;;) ::pause();
      },
      ::testing::ExitedWithCode(7), "run_to_completion was called from a worker thread");
}

}  // namespace
}  // namespace quorent::async_world
