// The exit signal and the analytics drain together: the real watcher, the real send
// queue and a loopback endpoint that accepts and never answers.

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "analytics/send_params.h"
#include "analytics/send_queue.h"
#include "analytics_event/analytics_event.h"
#include "application/application.h"
#include "application/thread.h"
#include "https_test_kit/test_server.h"
#include "process_setup/exit_signal.h"
#include "test_support/temp_env.h"

namespace quorent::watchdog_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_stderr(const std::string& text) { (void)!::write(STDERR_FILENO, text.data(), text.size()); }

// The watcher looks once a second; a change made just after a look is seen only a
// second later. What is queued is still given up to the drain's limit, and the
// process ends within that limit of the change itself, not of the look that saw it.
TEST(ExitSignalDrain, EndsWithinTheDrainLimitOfTheChangeToTheFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test_support::IsolatedHome home;
        const fs::path signal = home.data_location() / "Quorent" / process_setup::kExitSignalFileName;
        fs::create_directories(signal.parent_path());
        https_test_kit::clear_proxy_environment();
        https_test_kit::TestServer sink;
        https_test_kit::Reply stall;
        stall.stall = true;
        sink.set_default(stall);
        const std::string url = sink.url("");
        analytics::set_send_params_provider([url] { return analytics::SendParameters{url, std::nullopt, std::nullopt}; });
        analytics::start_send_queue();
        for (int i = 0; i < 3; ++i) analytics_event::publish_event(analytics_event::AnalyticsEvent::create("queued"));
        if (!sink.wait_for_requests(1)) write_stderr("[no request]");

        // Registered after the queue's callback, so it runs once the drain is over.
        static std::chrono::steady_clock::time_point changed;
        application::register_exit_callback([] {
          const auto took = std::chrono::steady_clock::now() - changed;
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
          // Later only on a loaded machine; never earlier than the limit less one look.
          if (took > analytics::kExitDrainLimit + 300ms) write_stderr("[late: " + std::to_string(ms) + " ms]");
          if (took < analytics::kExitDrainLimit - 2s) write_stderr("[early: " + std::to_string(ms) + " ms]");
          write_stderr("[ended]");
        });
        const auto started = std::chrono::steady_clock::now();
        application::spawn_thread("exit-signal", [] { process_setup::watch_exit_signal(); }).detach();
        // Just after the first look: the change waits almost a whole second to be seen.
        std::this_thread::sleep_until(started + 1300ms);
        changed = std::chrono::steady_clock::now();
        std::ofstream(signal) << "stop";
        std::this_thread::sleep_for(2min);
        write_stderr("[still running]");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(101),
      ::testing::AllOf(::testing::HasSubstr("[ended]"), ::testing::Not(::testing::HasSubstr("[late")),
                       ::testing::Not(::testing::HasSubstr("[early")), ::testing::Not(::testing::HasSubstr("[no "))));
}

}  // namespace
}  // namespace quorent::watchdog_server
