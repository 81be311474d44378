/*
 * Tests the process-wide arguments slot. set_process_arguments stores a ProcessArguments,
 * process_arguments hands out shared readers of it, and call_registered_handler passes an event to
 * the stored handler. FakeArguments returns fixed values and can count its own destruction.
 * blocking_handler and the globals below let one thread hold the handler, so that a second caller
 * can be seen waiting. Tests that leave the slot poisoned run in a child or a death test, because
 * the slot keeps its state between tests in one process.
 */
#include "process_setup/process_arguments.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "application/fatal_stop.h"
#include "application/thread.h"
#include "test_support/child_process.h"

namespace quorent::process_setup {
namespace {

using test_support::exited;
using test_support::run_in_child;

// Gives fixed answers for every setting, and the handler it was built with. The optional counter
// is raised when it is destroyed, so a test can see when the last owner lets it go.
class FakeArguments : public ProcessArguments {
 public:
  explicit FakeArguments(ProcessEventHandler handler, std::atomic<int>* destroyed = nullptr)
      : handler_(handler), destroyed_(destroyed) {}
  // Null by default, so only the test that passes a counter observes destruction.
  ~FakeArguments() override {
    if (destroyed_) ++*destroyed_;
  }
  const log::LevelFilter* log_level() const override { return nullptr; }
  const std::filesystem::path* log_file_path() const override { return nullptr; }
  bool log_to_stderr() const override { return false; }
  const std::string* client() const override { return nullptr; }
  const std::vector<std::string>& client_metadata() const override { return metadata_; }
  const std::vector<std::string>* tls_config() const override { return nullptr; }
  std::string notify_url() const override { return "http://127.0.0.1:1"; }
  bool reserved_flag() const override { return false; }
  bool token_refresh_enabled() const override { return true; }
  ProcessEventHandler registered_handler() const override { return handler_; }

 private:
  ProcessEventHandler handler_;
  std::atomic<int>* destroyed_;
  std::vector<std::string> metadata_;
};

// State shared between the test and blocking_handler, which is a plain function pointer and cannot
// capture. The test resets handler_calls and sets both promise links before storing the handler.
std::atomic<int> handler_calls{0};
std::atomic<int> last_event{0};
std::promise<void>* handler_entered = nullptr;
std::shared_future<void> handler_release;

// Only the first call signals that it has entered and then blocks until release. Later calls count
// themselves and return at once, so the second thread finishes after release.
void blocking_handler(ProcessEvent event) {
  last_event = static_cast<int>(event);
  int call = ++handler_calls;
  if (call == 1) {
    handler_entered->set_value();
    handler_release.wait();
  }
}

// With a null handler, the call returns with no effect. The slot still holds the arguments and
// still answers afterwards.
TEST(ProcessArgumentsSlot, WithoutAHandlerTheEventIsDroppedQuietly) {
  set_process_arguments(std::make_unique<FakeArguments>(nullptr));
  call_registered_handler(ProcessEvent::TokenRefreshStarted);
  ASSERT_NE(process_arguments(), nullptr);
  EXPECT_EQ(process_arguments()->notify_url(), "http://127.0.0.1:1");
}

TEST(ProcessArgumentsSlot, HandlerGetsTheEventOnceAndCallsNeverOverlap) {
  std::promise<void> entered;
  std::promise<void> release;
  handler_entered = &entered;
  handler_release = release.get_future().share();
  handler_calls = 0;
  set_process_arguments(std::make_unique<FakeArguments>(blocking_handler));

  std::thread first = application::spawn_thread("first", [] { call_registered_handler(ProcessEvent::TokenRefreshStarted); });
  // The second thread starts only after the first is inside the handler, so it is sure to find the
  // slot held.
  entered.get_future().wait();
  std::thread second = application::spawn_thread("second", [] { call_registered_handler(ProcessEvent::TokenRefreshStarted); });
  // The second call cannot reach the handler while the first one holds the slot.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(handler_calls, 1);
  EXPECT_EQ(last_event, 23);
  // Once released, the first call returns, then the second runs the handler, and the count reaches
  // 2.
  release.set_value();
  first.join();
  second.join();
  EXPECT_EQ(handler_calls, 2);
}

TEST(ProcessArgumentsSlot, StoringNewArgumentsReleasesThePreviousOnes) {
  std::atomic<int> destroyed{0};
  set_process_arguments(std::make_unique<FakeArguments>(nullptr, &destroyed));
  // This reader shares ownership, so replacing the slot's contents must not destroy the first
  // arguments until the reader resets.
  std::shared_ptr<const ProcessArguments> reader = process_arguments();
  set_process_arguments(std::make_unique<FakeArguments>(nullptr));
  EXPECT_EQ(destroyed, 0) << "still held by a reader";
  reader.reset();
  EXPECT_EQ(destroyed, 1);
}

// A fresh process (a re-executed test binary) has nothing in the slot yet.
TEST(ProcessArgumentsSlot, CallingBeforeAnythingWasStoredStopsAndPoisonsTheSlot) {
  // The threadsafe style re-executes the binary for the death test, so the slot starts empty. The
  // caller's stop comes first, then main's stop on the poisoned slot, with exit code 101.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        application::spawn_thread("caller", [] { call_registered_handler(ProcessEvent::TokenRefreshStarted); }).join();
        application::run_main([] {
          set_process_arguments(std::make_unique<FakeArguments>(nullptr));
          return 0;
        });
      },
      ::testing::ExitedWithCode(101),
      "thread 'caller' panicked at .*\ncalled `Option::unwrap\\(\\)` on a `None` value\n"
      "thread 'main' panicked at .*\ncalled `Result::unwrap\\(\\)` on an `Err` value\n");
}

// Poisons the process-wide slot, so it runs in a child.
TEST(ProcessArgumentsSlot, AHandlerThatStopsPoisonsTheSlotForEveryLaterUse) {
  // The hook records each stop's message. The handler's own stop comes first, then the setter and
  // the second caller each meet the poisoned-lock text.
  auto status = run_in_child([] {
    std::vector<std::string> stops;
    application::set_panic_hook([&](const application::FatalStopInfo& info) { stops.emplace_back(info.message); });
    set_process_arguments(
        std::make_unique<FakeArguments>([](ProcessEvent) { application::fatal_stop("handler gave up"); }));
    application::spawn_thread("caller", [] { call_registered_handler(ProcessEvent::TokenRefreshStarted); }).join();
    application::spawn_thread("setter", [] { set_process_arguments(std::make_unique<FakeArguments>(nullptr)); }).join();
    application::spawn_thread("caller", [] { call_registered_handler(ProcessEvent::TokenRefreshStarted); }).join();
    const std::string poisoned(application::kPoisonedLockText);
    return stops == std::vector<std::string>{"handler gave up", poisoned, poisoned} ? 0 : 1;
  });
  EXPECT_EQ(status, exited(0));
}

}  // namespace
}  // namespace quorent::process_setup
