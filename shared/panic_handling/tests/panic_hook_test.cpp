#include "panic_handling/panic_hook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "analytics_event/analytics_event.h"
#include "application/thread.h"
#include "log/log.h"
#include "log_buffer/log_buffer.h"
#include "process_setup/logging.h"
#include "test_support/temp_dir.h"
#include "test_support/temp_env.h"

namespace quorent::panic_handling {
namespace {

using analytics_event::AnalyticsEvent;
using test_support::read_file;
using ::testing::ElementsAre;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;

// Distinct lines, so that each stop's rendering tells which one it was.
const std::source_location kStopLocations[] = {
    std::source_location::current(),
    std::source_location::current(),
    std::source_location::current(),
    std::source_location::current(),
};

// A listener to the process's events that leaves the topic the moment it goes. A
// blocking receiver's feeding task would stay subscribed until the next event, so that
// a later test, here or in any order, would find somebody listening.
class Listener {
 public:
  // The next event published, waiting (boundedly) for it.
  std::optional<AnalyticsEvent> next() {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
      auto result = subscription_.try_recv();
      if (auto* event = std::get_if<AnalyticsEvent>(&result)) return std::move(*event);
    }
    return std::nullopt;
  }

 private:
  async_world::Subscription<AnalyticsEvent> subscription_ = analytics_event::analytics_events_topic().subscribe();
};

TEST(PanicHook, PublishesTheStopBeforeAskingTheQueueToDrain) {
  struct Case {
    bool fixed_text;
    std::vector<std::string> keys;
  };
  for (const Case& c : {Case{true, {"message", "payload"}}, Case{false, {"payload"}}}) {
    SCOPED_TRACE(c.fixed_text);
    Listener listener;
    std::optional<AnalyticsEvent> seen_at_drain;
    set_request_queue_exit([&] { seen_at_drain = listener.next(); });
    const application::FatalStopInfo info{"token=secret", c.fixed_text, kStopLocations[0]};
    panic_hook(info, /*process_ends=*/true);
    set_request_queue_exit(nullptr);

    ASSERT_TRUE(seen_at_drain.has_value()) << "the event must be published before the drain";
    const AnalyticsEvent& event = *seen_at_drain;
    EXPECT_EQ(event.kind, "process-panicked");
    EXPECT_FALSE(event.flush_blocking);
    std::vector<std::string> keys;
    for (auto it = event.properties.begin(); it != event.properties.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, c.keys);
    if (c.fixed_text) {
      EXPECT_EQ(event.properties["message"], "token=secret");
    }
    EXPECT_EQ(event.properties["payload"], render_fatal_stop_info(info));
    EXPECT_THAT(event.properties["payload"].get<std::string>(), Not(HasSubstr("secret")));
    EXPECT_TRUE(event.obfuscated_properties.empty());
    EXPECT_TRUE(event.context.empty());
  }
}

// A stop that ends one thread leaves the queue running: the hook waits for its own
// event to be announced (or for nobody) instead of asking the queue to end.
TEST(PanicHook, StopOffTheMainThreadWaitsForItsEventInsteadOfEndingTheQueue) {
  bool drained = false;
  set_request_queue_exit([&] { drained = true; });
  const application::FatalStopInfo info{"stop", true, kStopLocations[0]};

  // Nobody listens: the event is dropped and the hook returns without waiting.
  const auto start = std::chrono::steady_clock::now();
  panic_hook(info, /*process_ends=*/false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPanickedEventWait);

  // A stand-in send loop that announces what it takes, after a pause.
  Listener listener;
  std::string announced;
  std::thread loop([&] {
    auto event = listener.next();
    if (!event) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    announced = event->kind;
    (void)analytics_event::flushed_topic().send(event->id);
  });
  panic_hook(info, /*process_ends=*/false);
  loop.join();
  EXPECT_EQ(announced, "process-panicked");
  EXPECT_FALSE(drained);
  set_request_queue_exit(nullptr);
}

TEST(PanicHook, RenderingShowsLocationAndFlagsOnly) {
  const application::FatalStopInfo info{"anything", true, kStopLocations[1], true, false};
  EXPECT_EQ(render_fatal_stop_info(info),
            "FatalStopInfo { message: <opaque>, location: Location { file: \"" +
                std::string(kStopLocations[1].file_name()) + "\", line: " +
                std::to_string(kStopLocations[1].line()) + ", column: " +
                std::to_string(kStopLocations[1].column()) + " }, can_unwind: true, backtrace_suppressed: false }");
}

using PanicHookInProcess = test_support::TempDirTest;

TEST_F(PanicHookInProcess, MainThreadStopExitsWith101AfterLoggingItAndThePastStops) {
  const std::filesystem::path log_path = dir() / "wd.log";
  EXPECT_EXIT(application::run_main([&log_path] {
                install_panic_hook();
                process_setup::setup_logging(std::make_shared<log_buffer::LogBuffer>(2000), std::nullopt,
                                             log_path, false);
                for (int i = 0; i < 3; ++i) {
                  application::spawn_thread("stopper", [i] {
                    application::fatal_stop_composed("stop " + std::to_string(i), kStopLocations[i]);
                  }).join();
                }
                application::fatal_stop("main stop", kStopLocations[3]);
                return 0;
              }),
              ExitedWithCode(101), "");

  const std::string log = read_file(dir() / "wd_rCURRENT.log");
  // Each stop: one error line with the backtrace, naming the hook's own frames.
  std::vector<unsigned> stopped;
  std::vector<unsigned> past;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("ERROR [panic_handling] [", 0) != 0) continue;
    std::string message = line.substr(line.find(" ERROR] ") + 8);
    const bool is_past = message.rfind("past message: ", 0) == 0;
    if (is_past) message.erase(0, 14);
    ASSERT_EQ(message.rfind("FatalStopInfo { message: <opaque>, location: Location { file: \"", 0), 0u) << line;
    const std::size_t number = message.find(", line: ") + 8;
    (is_past ? past : stopped).push_back(static_cast<unsigned>(std::stoul(message.substr(number))));
  }
  const unsigned l0 = kStopLocations[0].line(), l1 = kStopLocations[1].line(), l2 = kStopLocations[2].line(),
                 l3 = kStopLocations[3].line();
  EXPECT_THAT(stopped, ElementsAre(l0, l1, l2, l3));
  EXPECT_THAT(past, ElementsAre(l0, l1, l0, l2, l1, l0));
  EXPECT_THAT(log, HasSubstr("stack backtrace:"));
  EXPECT_THAT(log, HasSubstr("quorent::panic_handling::panic_hook("));
}

// A logger that stops fatally: the hook's own log line must not re-enter it.
class StoppingLogger : public log::Logger {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record&) override {
    (void)!::write(STDERR_FILENO, "[log]", 5);
    application::fatal_stop("logger broke");
  }
};

TEST(PanicHookReentry, StopInsideLoggingRunsTheHookWithoutReenteringTheLogger) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(application::run_main([] {
                install_panic_hook();
                log::set_logger(new StoppingLogger);
                log::set_max_level(log::LevelFilter::Trace);
                set_request_queue_exit([] { (void)!::write(STDERR_FILENO, "[drain]", 7); });
                log::error("watchdog_server", "first line");
                return 0;
              }),
              ExitedWithCode(101), "^\\[log\\]\\[drain\\]$");
}

}  // namespace
}  // namespace quorent::panic_handling
