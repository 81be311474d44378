#include "process_setup/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "application/thread.h"
#include "log_format.h"
#include "platform/file_ops.h"
#include "rotating_file.h"
#include "test_support/child_process.h"
#include "test_support/process_state.h"
#include "test_support/small_fs.h"
#include "test_support/temp_dir.h"
#include "test_support/temp_env.h"

namespace quorent::process_setup {
namespace {

namespace fs = std::filesystem;
using log::Level;
using log::LevelFilter;
using test_support::read_file;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;

std::set<std::string> file_names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST(LevelTable, OwnTargetsTakeTheConfiguredLevelAndEveryOtherStaysAtInfo) {
  struct Case {
    std::optional<LevelFilter> configured;
    std::string_view target;
    Level level;
    bool passes;
  };
  const Case cases[] = {
      {std::nullopt, "watchdog_server::monitor_loop", Level::Info, true},
      {std::nullopt, "watchdog_server::monitor_loop", Level::Debug, false},
      {std::nullopt, "mock_fs", Level::Info, true},
      {std::nullopt, "http_client", Level::Warn, false},
      {std::nullopt, "http_client::pool", Level::Error, true},
      {LevelFilter::Trace, "watchdog_server::monitor_loop", Level::Trace, true},
      {LevelFilter::Trace, "analytics::send_queue", Level::Trace, true},
      {LevelFilter::Trace, "quorent_http_api::config", Level::Trace, true},
      {LevelFilter::Trace, "analytics_event", Level::Debug, false},
      {LevelFilter::Trace, "global_config::global_config", Level::Debug, false},
      {LevelFilter::Trace, "auth::firebase", Level::Info, true},
      {LevelFilter::Trace, "process_setup", Level::Debug, false},
      {LevelFilter::Trace, "mock_fs", Level::Info, true},
      {LevelFilter::Trace, "http_client", Level::Warn, false},
      {LevelFilter::Off, "watchdog_server", Level::Error, false},
      {LevelFilter::Off, "analytics::send_queue", Level::Error, false},
      {LevelFilter::Off, "process_setup", Level::Info, true},
      {LevelFilter::Off, "analytics_event", Level::Info, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " at " + std::string(log::level_name(c.level)));
    EXPECT_EQ(log::passes(c.level, LevelTable::for_level(c.configured).filter_for(c.target)), c.passes);
  }
  EXPECT_EQ(LevelTable::for_level(std::nullopt).most_verbose(), LevelFilter::Info);
  EXPECT_EQ(LevelTable::for_level(LevelFilter::Off).most_verbose(), LevelFilter::Info);
  EXPECT_EQ(LevelTable::for_level(LevelFilter::Trace).most_verbose(), LevelFilter::Trace);
}

TEST(LogLine, ReadsTimeExecutableLevelAndMessage) {
  test_support::ScopedTimeZone utc("UTC");
  const log::Record record{Level::Info, "watchdog_server::monitor_loop", "watchdog_server::monitor_loop",
                           "Some message"};
  const std::string line = format_log_line_at(record, "WD-Quorent.exe", 1709647629);
  EXPECT_EQ(line, "[2024-03-05:14:07:09 WD-Quorent.exe INFO] Some message");
  EXPECT_EQ(rotating_file_entry(record, line),
            "INFO [watchdog_server::monitor_loop] [2024-03-05:14:07:09 WD-Quorent.exe INFO] Some message\n");
  EXPECT_EQ(rotating_file_entry(log::Record{Level::Warn, "t", "", "m"}, "line"), "WARN [<unnamed>] line\n");
}

TEST(LogFileNames, FollowTheGivenPath) {
  struct Case {
    std::string given;
    std::string current;
    std::string first_rotated;
  };
  const Case cases[] = {
      {"/logs/wd.txt", "/logs/wd_rCURRENT.txt", "/logs/wd_r00000.txt"},
      {"/logs/watchdog", "/logs/watchdog_rCURRENT.log", "/logs/watchdog_r00000.log"},
      {"/logs/.hidden", "/logs/.hidden_rCURRENT.log", "/logs/.hidden_r00000.log"},
      {"/logs/a.b.c", "/logs/a.b_rCURRENT.c", "/logs/a.b_r00000.c"},
      {"/logs/\xff.txt", "/logs/log_rCURRENT.txt", "/logs/log_r00000.txt"},
      {"wd.txt", "./wd_rCURRENT.txt", "./wd_r00000.txt"},
      // The folder is the path without its last component and the base name comes
      // from that component, also when the text ends in "/", "/." or "..".
      {"/var/log/wd/", "/var/log/wd_rCURRENT.log", "/var/log/wd_r00000.log"},
      {"/var/log/wd.txt//", "/var/log/wd_rCURRENT.txt", "/var/log/wd_r00000.txt"},
      {"/var/log/wd/.", "/var/log/wd_rCURRENT.log", "/var/log/wd_r00000.log"},
      {"/var/log/wd/..", "/var/log/wd/log_rCURRENT.log", "/var/log/wd/log_r00000.log"},
      {"logs/..", "logs/log_rCURRENT.log", "logs/log_r00000.log"},
      {"..", "./log_rCURRENT.log", "./log_r00000.log"},
      {"wd/", "./wd_rCURRENT.log", "./wd_r00000.log"},
      {"/wd.txt", "/wd_rCURRENT.txt", "/wd_r00000.txt"},
      {"/", "/log_rCURRENT.log", "/log_r00000.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    LogFileNames names = log_file_names(c.given);
    EXPECT_EQ(names.current().string(), c.current);
    EXPECT_EQ(names.numbered(0).string(), c.first_rotated);
  }
}

using RotatingFile = test_support::TempDirTest;

TEST_F(RotatingFile, RotatesAtTheLimitKeepsTenAndContinuesAcrossRuns) {
  const LogFileNames names = log_file_names(dir() / "logs" / "wd.txt");
  const std::string entry = "INFO [t] twenty-five bytes\n";  // 27 bytes: three fit in 100
  {
    auto writer = RotatingFileWriter::create(names, 100);
    ASSERT_TRUE(writer.has_value());
    for (int i = 0; i < 7; ++i) (*writer)->write(entry);
  }
  EXPECT_EQ(file_names(dir() / "logs"), (std::set<std::string>{"wd_r00000.txt", "wd_r00001.txt", "wd_rCURRENT.txt"}));
  EXPECT_EQ(read_file(names.numbered(0)), entry + entry + entry);
  EXPECT_EQ(read_file(names.current()), entry);

  // A later run appends to the current file, and rotation takes the next free number.
  std::ofstream(names.numbered(41)) << "left by an earlier run\n";
  {
    auto writer = RotatingFileWriter::create(names, 100);
    ASSERT_TRUE(writer.has_value());
    for (int i = 0; i < 3; ++i) (*writer)->write(entry);
    EXPECT_EQ(read_file(names.numbered(42)), entry + entry + entry);
    // Ten numbered files stay: the ones with the highest numbers.
    for (int i = 0; i < 3 * 12; ++i) (*writer)->write(entry);
  }
  std::set<std::string> numbered = file_names(dir() / "logs");
  numbered.erase("wd_rCURRENT.txt");
  std::set<std::string> expected;
  for (unsigned n = 45; n <= 54; ++n) expected.insert(names.numbered(n).filename().string());
  EXPECT_EQ(numbered, expected);
}

TEST_F(RotatingFile, DirectoryThatCannotBeMadeFailsTheBuild) {
  std::ofstream(dir() / "plain") << "not a directory";
  EXPECT_FALSE(RotatingFileWriter::create(log_file_names(dir() / "plain" / "wd.txt")).has_value());
}

// A disk that refuses the log: the entry in hand is lost, but the file keeps every
// whole line it had (no half entry, same file), a file begun on a full disk does not
// stay empty, the writer says so once on standard error, and it writes again as soon
// as the disk takes it.
TEST_F(RotatingFile, ADiskThatRefusesWritesKeepsTheFileWholeAndIsReportedOnce) {
  if (!test_support::small_fs_available()) GTEST_SKIP() << "no private mounts on this machine";
  const fs::path disk = dir() / "disk";
  const LogFileNames names = log_file_names(disk / "wd.log");
  const std::string earlier = "WARN [t] an earlier run\n";
  // Larger than a page, so a full disk first accepts a part of it.
  const std::string entry = "INFO [t] " + std::string(6000, 'x') + "\n";
  int round = 0;
  for (const auto& fault : test_support::kDiskFaults) {
    for (bool rotating : {false, true}) {
      SCOPED_TRACE(std::string(fault.name) + (rotating ? " rotating" : ""));
      const fs::path err = dir() / ("stderr-" + std::to_string(round++));
      EXPECT_EQ(test_support::run_in_child([&] {
                  const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                  if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) return 2;
                  if (!test_support::mount_small_fs(disk)) return 3;
                  std::ofstream(names.current()) << earlier;
                  const auto before = test_support::snapshot(names.current());
                  if (!test_support::apply_disk_fault(disk, fault.fault)) return 4;
                  auto writer = RotatingFileWriter::create(names, rotating ? earlier.size() + 10 : kLogFileLimit);
                  if (!writer) return 5;
                  for (int i = 0; i < 3; ++i) (*writer)->write(entry);
                  // Only a full disk lets the rotation move the file; it is then the
                  // numbered one, whole and the same file.
                  const bool moved = rotating && fault.fault == test_support::DiskFault::NoSpace;
                  if (test_support::snapshot(moved ? names.numbered(0) : names.current()) != before) return 6;
                  if (moved && fs::exists(names.current())) return 7;
                  if (!test_support::leftovers(disk).empty()) return 8;
                  if (fault.fault == test_support::DiskFault::NoSpace) {
                    fs::remove(disk / ".filler");
                    (*writer)->write("INFO [t] room again\n");
                    const std::string now = read_file(names.current());
                    if (now != (moved ? "" : earlier) + "INFO [t] room again\n") return 9;
                  }
                  return 0;
                }),
                test_support::exited(0));
      const std::string reports = read_file(err);
      EXPECT_EQ(std::count(reports.begin(), reports.end(), '\n'), 1) << reports;
      EXPECT_THAT(reports, HasSubstr(std::error_code(fault.error, std::generic_category()).message())) << reports;
    }
  }
}

using SetupLogging = test_support::TempDirTest;

TEST_F(SetupLogging, LinesReachFileBufferAndStandardErrorWithTheBanner) {
  auto buffer = std::make_shared<log_buffer::LogBuffer>(2000);
  const fs::path given = dir() / "nested" / "wd.txt";
  EXPECT_EXIT(
      {
        setup_logging(buffer, LevelFilter::Off, given, true);
        log::error("watchdog_server::monitor_loop", "own target is silent at off");
        log::info("mock_fs", "other target {}", 1);
        log::dispatch(log::Record{Level::Warn, "mock_fs", "", "no module"});
        buffer->inspect([](const log_buffer::LogBuffer::State& state) {
          std::fprintf(stderr, "buffer holds %zu lines\n", state.history.size());
        });
        std::fflush(stderr);
        ::_exit(0);
      },
      ExitedWithCode(0),
      "\\[[0-9]{4}-[0-9]{2}-[0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{2} process_setup_tests INFO] other target 1\n"
      "\\[[^\n]* WARN] no module\nbuffer holds 3 lines");

  const std::string file = read_file(dir() / "nested" / "wd_rCURRENT.txt");
  const std::string executable = platform::executable_path()->string();
  EXPECT_THAT(file, HasSubstr(" process_setup_tests INFO] \n============ Quorent process " + executable + " ("));
  EXPECT_THAT(file, ::testing::StartsWith("INFO [process_setup] ["));
  EXPECT_THAT(file, ::testing::ContainsRegex("\nINFO \\[mock_fs\\] \\[[^]]* INFO\\] other target 1\n"));
  EXPECT_THAT(file, HasSubstr("\nWARN [<unnamed>] ["));
  EXPECT_THAT(file, Not(HasSubstr("silent")));
}

TEST_F(SetupLogging, RunsContinueTheFileAndRotateAtTheRealLimit) {
  const fs::path given = dir() / "wd.log";
  const std::string payload(1000, 'x');
  for (int run = 0; run < 2; ++run) {
    EXPECT_EXIT(
        {
          setup_logging(std::make_shared<log_buffer::LogBuffer>(2000), std::nullopt, given, false);
          // About 6 MB per run: together over the limit, each alone under it.
          for (int i = 0; i < 6000; ++i) log::info("watchdog_server::monitor_loop", "{} {}", i, payload);
          ::_exit(0);
        },
        ExitedWithCode(0), "");
  }
  EXPECT_EQ(file_names(dir()), (std::set<std::string>{"wd_r00000.log", "wd_rCURRENT.log"}));
  const auto rotated = fs::file_size(dir() / "wd_r00000.log");
  EXPECT_LE(rotated, kLogFileLimit);
  EXPECT_GT(rotated, kLogFileLimit - 2000);
  // The second run went on in the first run's file: both banners are in it.
  const std::string first = read_file(dir() / "wd_r00000.log");
  const std::size_t banner = first.find("started ============");
  ASSERT_NE(banner, std::string::npos);
  EXPECT_NE(first.rfind("started ============"), banner);
  EXPECT_THAT(read_file(dir() / "wd_rCURRENT.log"), HasSubstr(" 5999 x"));
}

TEST_F(SetupLogging, SecondCallIsAFatalStop) {
  EXPECT_EXIT(application::run_main([] {
                auto buffer = std::make_shared<log_buffer::LogBuffer>(10);
                setup_logging(buffer, std::nullopt, std::nullopt, false);
                setup_logging(buffer, std::nullopt, std::nullopt, false);
                return 0;
              }),
              ExitedWithCode(101), "a logger is already installed");
}

}  // namespace
}  // namespace quorent::process_setup
