/*
 * Death tests for process exit and fatal stops. Each EXPECT_EXIT or EXPECT_DEATH block runs in a
 * child process, and the test checks that child's exit code and stderr, so exit callbacks, hooks
 * and exit state set inside a block never reach the parent. The FatalStops cases that run in the
 * test process itself swap the process-wide panic hook and clear it again with
 * set_panic_hook(nullptr). say writes straight to the stderr descriptor, so the matched output
 * holds only the markers the test writes.
 */
#include "application/application.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "application/fatal_stop.h"
#include "application/sync.h"
#include "application/thread.h"

namespace quorent::application {
namespace {

using ::testing::ExitedWithCode;
using ::testing::HasSubstr;

// A single unbuffered write puts each marker on stderr at once, so text from callbacks is there
// before the child ends; the (void)! discards the result without an unused-result warning.
void say(const char* text) { (void)!::write(STDERR_FILENO, text, std::char_traits<char>::length(text)); }

class ApplicationExit : public ::testing::Test {
 protected:
  // The threadsafe style runs a death test by re-executing the test binary instead of forking the
  // running process, so the child starts without the threads that earlier tests and the runtime
  // left behind.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ApplicationExit, EndsWithTheGivenCodeAsThePosixParentSeesIt) {
  EXPECT_EXIT(exit_application(0), ExitedWithCode(0), "");
  EXPECT_EXIT(exit_application(3), ExitedWithCode(3), "");
  // A 32-bit -1 is what a faulty configuration exits with; POSIX keeps the low byte.
  EXPECT_EXIT(exit_application(-1), ExitedWithCode(255), "");
}

TEST_F(ApplicationExit, RunsCallbacksOnceInRegistrationOrder) {
  // The codes the program exits with: idle (0), exit signal (101), faulty configuration (-1).
  for (auto [code, seen] : {std::pair{0, 0}, std::pair{101, 101}, std::pair{-1, 255}}) {
    SCOPED_TRACE(code);
    // Each pair maps the code passed to the status the parent sees. The ^ and $ anchors prove that
    // nothing else was written, so each callback ran exactly once and in order.
    EXPECT_EXIT(
        {
          register_exit_callback([] { say("[A]"); });
          register_exit_callback([] { say("[B]"); });
          exit_application(code);
        },
        ExitedWithCode(seen), "^\\[A\\]\\[B\\]$");
  }
}

// The first callback's stop goes through the hook, and the expected text shows that the second
// callback still runs after it and that the exit keeps code 5.
TEST_F(ApplicationExit, FatalStopInACallbackDoesNotStopTheRestOrTheExit) {
  EXPECT_EXIT(
      {
        set_panic_hook([](const FatalStopInfo& info) { say("[hook:"); say(info.message.data()); say("]"); });
        register_exit_callback([] { fatal_stop("broken"); });
        register_exit_callback([] { say("[B]"); });
        exit_application(5);
      },
      ExitedWithCode(5), "\\[hook:broken\\]\\[B\\]");
}

// A registration made while the callbacks run, whether from another thread or from the running
// callback, returns so the join completes, and it is never run: only [first] is printed.
TEST_F(ApplicationExit, RegistrationDuringTheExitReturnsAndNeverRuns) {
  EXPECT_EXIT(
      {
        register_exit_callback([] {
          std::thread late([] { register_exit_callback([] { say("[late]"); }); });
          late.join();
          register_exit_callback([] { say("[same thread]"); });
          say("[first]");
        });
        exit_application(6);
      },
      ExitedWithCode(6), "^\\[first\\]$");
}

// The 50 ms sleep keeps the callback running while the second exit call arrives. The anchored
// [once] shows that the callback ran a single time and that both calls still end with code 9.
TEST_F(ApplicationExit, ConcurrentExitsRunCallbacksOnceAndOneCodeWins) {
  EXPECT_EXIT(
      {
        std::atomic<int> runs{0};
        register_exit_callback([&runs] {
          runs++;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          say(runs == 1 ? "[once]" : "[twice]");
        });
        std::thread other([] { exit_application(9); });
        exit_application(9);
      },
      ExitedWithCode(9), "^\\[once\\]$");
}

// Work on other threads can see that the process is on its way out while the
// callbacks still run.
TEST_F(ApplicationExit, OtherThreadsSeeThatTheExitHasBegun) {
  // exit_begun is false before any exit call and true on a new thread started from inside a
  // callback.
  EXPECT_EXIT(
      {
        say(exit_begun() ? "[begun early]" : "[not yet]");
        register_exit_callback([] {
          std::thread other([] { say(exit_begun() ? "[seen]" : "[unseen]"); });
          other.join();
        });
        exit_application(4);
      },
      ExitedWithCode(4), "^\\[not yet\\]\\[seen\\]$");
}

// The callbacks learn when the exit was asked for: the caller's moment, or the call
// itself; a moment still to come is taken as the call.
TEST_F(ApplicationExit, CallbacksSeeWhenTheExitWasAskedFor) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  // asked lives in static storage so that the captureless callback can read it. It lies five
  // seconds in the past, and the callback must see that exact time point.
  EXPECT_EXIT(
      {
        say(exit_requested_at() ? "[early]" : "[none]");
        static Clock::time_point asked;
        asked = Clock::now() - 5s;
        register_exit_callback([] { say(exit_requested_at() == asked ? "[asked]" : "[other]"); });
        exit_application(3, asked);
      },
      ExitedWithCode(3), "^\\[none\\]\\[asked\\]$");
  // A request time one hour ahead is expected to be replaced by the moment of the call. In both
  // cases the callback must therefore see a time between before and its own now().
  for (bool future : {false, true}) {
    SCOPED_TRACE(future);
    EXPECT_EXIT(
        {
          static Clock::time_point before;
          before = Clock::now();
          register_exit_callback([] {
            const auto asked = exit_requested_at();
            say(asked && *asked >= before && *asked <= Clock::now() ? "[at the call]" : "[other]");
          });
          if (future) exit_application(4, Clock::now() + 1h);
          exit_application(4);
        },
        ExitedWithCode(4), "^\\[at the call\\]$");
  }
}

class FatalStops : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The default report is matched here. The thread name main comes from run_main, followed by
// file:line:column and then the message on its own line. The code is 101 because the body never
// returns, so run_main's initial value is kept.
TEST_F(FatalStops, OnTheMainThreadEndTheProcessWith101AfterTheHook) {
  EXPECT_EXIT(run_main([]() -> int { fatal_stop("no config directory"); }), ExitedWithCode(101),
              "thread 'main' panicked at .*application_test.cpp:[0-9]+:[0-9]+:\nno config directory");
  // A composed stop arrives with fixed_text false. The anchored pattern expects only the hook's
  // text, with no [callback] output on this path.
  EXPECT_EXIT(
      {
        set_panic_hook([](const FatalStopInfo& info) {
          say(info.fixed_text ? "[fixed:" : "[composed:");
          say(std::string(info.message).c_str());
          say("]");
        });
        register_exit_callback([] { say("[callback]"); });
        run_main([]() -> int { fatal_stop_composed("pid " + std::to_string(42)); });
      },
      ExitedWithCode(101), "^\\[composed:pid 42\\]$");
  EXPECT_EXIT(run_main([] { return 7; }), ExitedWithCode(7), "");
}

// This runs in the test process. The stop throws FatalStop, which run_guarded catches inside the
// worker, so only the rest of the body is skipped. The empty hook keeps stderr quiet.
TEST_F(FatalStops, OnAnotherThreadEndOnlyThatThread) {
  std::atomic<bool> after_stop{false};
  set_panic_hook([](const FatalStopInfo&) {});
  std::thread worker = spawn_thread("a-rather-long-worker-name", [&] {
    fatal_stop("worker gave up");
    after_stop = true;
  });
  worker.join();
  EXPECT_FALSE(after_stop);
  set_panic_hook(nullptr);
}

// run_guarded turns the escaping runtime_error into a report whose message is e.what().
TEST_F(FatalStops, AnEscapingExceptionIsReportedAsAStopOfThatThread) {
  std::string reported;
  set_panic_hook([&](const FatalStopInfo& info) { reported = std::string(info.message); });
  spawn_thread("thrower", [] { throw std::runtime_error("bad input"); }).join();
  EXPECT_EQ(reported, "bad input");
  set_panic_hook(nullptr);
}

// A stop while write guards are held marks both locks poisoned. Each later lock or read then stops
// its own thread with kPoisonedLockText before reached is set. The hook collects messages under
// its own mutex because they arrive from several threads.
TEST_F(FatalStops, APoisonedLockStopsEveryLaterUser) {
  std::vector<std::string> stops;
  std::mutex stops_mutex;
  set_panic_hook([&](const FatalStopInfo& info) {
    std::lock_guard<std::mutex> lock(stops_mutex);
    stops.emplace_back(info.message);
  });
  Mutex<int> counter(0);
  RwLock<int> table(0);
  spawn_thread("holder", [&] {
    auto guard = counter.lock();
    auto write = table.write();
    *guard = 1;
    fatal_stop("holder stopped");
  }).join();

  bool reached = false;
  spawn_thread("user", [&] {
    auto guard = counter.lock();
    reached = true;
  }).join();
  spawn_thread("reader", [&] {
    auto guard = table.read();
    reached = true;
  }).join();
  EXPECT_FALSE(reached);
  EXPECT_THAT(stops, ::testing::ElementsAre("holder stopped", std::string(kPoisonedLockText),
                                            std::string(kPoisonedLockText)));
  EXPECT_TRUE(counter.is_poisoned());

  // A stop under a read guard leaves the lock usable.
  RwLock<int> read_only(5);
  spawn_thread("reader", [&] {
    auto guard = read_only.read();
    fatal_stop("reader stopped");
  }).join();
  EXPECT_EQ(*read_only.read(), 5);
  set_panic_hook(nullptr);
}

// The hook stops again while inside_hook is still set. report_fatal_stop then writes the nested
// message, gives pending output up to 100 ms and aborts instead of calling the hook again.
TEST_F(FatalStops, AStopInsideTheHookAbortsInsteadOfReentering) {
  EXPECT_DEATH(
      {
        set_panic_hook([](const FatalStopInfo&) { fatal_stop("again"); });
        fatal_stop("first");
      },
      "fatal stop while handling a fatal stop: again");
}

}  // namespace
}  // namespace quorent::application
