// The exit signal and the analytics drain together: the real watcher, the real send
// queue and a loopback endpoint that accepts and never answers.

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "analytics/send_params.h"
#include "analytics/send_queue.h"
#include "analytics_event/analytics_event.h"
#include "application/application.h"
#include "application/thread.h"
#include "https_test_kit/test_server.h"
#include "process_setup/exit_signal.h"
#include "test_support/temp_dir.h"
#include "test_support/temp_env.h"

namespace quorent::watchdog_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_stderr(const std::string& text) { (void)!::write(STDERR_FILENO, text.data(), text.size()); }

// The process ends inside the statement: its home is in the test's own temporary
// folder, which the test removes afterwards.
using ExitSignalDrain = test_support::TempDirTest;

// The watcher looks once a second, so a change made right after a look is seen only
// a second later: the worst case, made here exactly by changing the file from the
// watcher's own thread as soon as a look has found nothing. What is queued is still
// given the drain's time, and the whole end, the send loop's join included, comes
// within the exit's limit of the change itself, with the reserve the drain leaves
// to spare for a loaded machine.
TEST_F(ExitSignalDrain, EndsWithinTheDrainLimitOfTheChangeToTheFile) {
  EXPECT_EXIT(
      {
        test_support::IsolatedHome home(dir());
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

        // Used on the watcher's thread only: it makes the change and runs the exit.
        auto changed = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
        // Registered after the queue's callback, so it runs once the drain and the join are over.
        application::register_exit_callback([changed] {
          const auto took = std::chrono::steady_clock::now() - changed->value();
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
          if (took > analytics::kExitDrainLimit) write_stderr("[late: " + std::to_string(ms) + " ms]");
          // Counted from the look just before the change, not from an older one.
          if (took < analytics::kExitDrainTime - 1s) write_stderr("[early: " + std::to_string(ms) + " ms]");
          write_stderr("[ended]");
        });
        const auto taken = std::chrono::steady_clock::now();
        const auto initial = process_setup::exit_signal_mtime();
        application::spawn_thread("exit-signal", [initial, taken, changed, signal] {
          process_setup::watch_exit_signal_since(initial, taken, [changed, signal] {
            if (changed->has_value()) return;
            *changed = std::chrono::steady_clock::now();
            std::ofstream(signal) << "stop";
          });
        }).detach();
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
