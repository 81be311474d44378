/*
 * Checks monitoring_dir under an isolated home, each case in a fresh child process. The directory
 * is expected under the config location and made again after removal. A plain file standing where
 * the config folder or the monitoring folder belongs becomes a fatal stop with exit code 101 and
 * the expected message.
 */
#include "wd_api/monitoring.h"

#include <gtest/gtest.h>

#include <fstream>

#include "application/fatal_stop.h"
#include "application/thread.h"
#include "test_support/child_process.h"
#include "test_support/temp_env.h"

namespace quorent::wd_api {
namespace {

namespace fs = std::filesystem;
using test_support::exited;
using test_support::IsolatedHome;
using test_support::read_file;
using test_support::run_in_child;

// The configuration directory is computed once per process, so every check runs in
// a fresh child.
TEST(MonitoringDir, IsCreatedInTheConfigDirectoryOnEveryCall) {
  IsolatedHome home;
  const fs::path expected = home.config_location() / "Quorent" / "monitoring";
  auto status = run_in_child([&] {
    if (monitoring_dir() != expected || !fs::is_directory(expected)) return 1;
    if (monitoring_dir() != expected) return 2;
    // Removal between calls shows that each call makes the directory again, rather than only the
    // first.
    fs::remove_all(expected);
    if (monitoring_dir() != expected || !fs::is_directory(expected)) return 3;
    return 0;
  });
  EXPECT_EQ(status, exited(0));
}

TEST(MonitoringDir, StopsFatallyWhenItCannotExist) {
  struct Case {
    const char* blocked_by_file;
    std::string stop_text;
  };
  const std::vector<Case> cases = {
      {"Quorent", "no config directory: Msg(\"Io(File exists (os error 17))\")"},
      {"Quorent/monitoring", "could not create monitoring directory: Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocked_by_file);
    IsolatedHome home;
    // Creates the parent folders and then writes a regular file at the blocked path, so making a
    // directory there fails.
    fs::create_directories((home.config_location() / c.blocked_by_file).parent_path());
    std::ofstream(home.config_location() / c.blocked_by_file) << "a file";
    const fs::path report = home.root() / "stop.txt";
    auto status = run_in_child([&]() -> int {
      // The child's memory is lost on exit, so the hook writes the stop message to a file that the
      // parent reads back.
      application::set_panic_hook(
          [&](const application::FatalStopInfo& info) { std::ofstream(report) << info.message; });
      application::run_main([] {
        monitoring_dir();
        return 0;
      });
    });
    EXPECT_EQ(status, exited(101));
    EXPECT_EQ(read_file(report), c.stop_text);
  }
}

TEST(WatchdogClientErrorTest, DisplaysItsText) {
  EXPECT_EQ(WatchdogClientError("no time").display(), "watchdog client failed with error: no time");
}

}  // namespace
}  // namespace quorent::wd_api
