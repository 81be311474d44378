#include "process_setup/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "application/thread.h"
#include "log_format.h"
#include "platform/file_ops.h"
#include "platform/unwaiting_output.h"
#include "rotating_file.h"
#include "test_support/child_process.h"
#include "test_support/other_user.h"
#include "test_support/process_state.h"
#include "test_support/small_fs.h"
#include "test_support/temp_dir.h"
#include "test_support/temp_env.h"
#include "test_support/text.h"
#include "test_support/unread_stream.h"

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

using test_support::drop_root_like_sudo;
using test_support::opens_for_itself;

using test_support::occurrences;
using test_support::read_until_settled;

// Standard error that this process cannot open for itself, read by nobody: 40,000
// lines are logged without waiting for the reader and without touching the flags of
// the description the parent shares. Once the reader reads again, a line logged after
// says how many did not reach it: those and the lines that did are every line logged,
// the banner included. `reader_once_set_up` gives the reader's end once logging is set
// up. Run in a child; 0 when all of that holds.
int check_logging_never_waits(int shared, const std::function<int()>& reader_once_set_up) {
  // The checks below report where the test's own standard error goes, not into the
  // stream nobody reads.
  stderr = ::fdopen(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3), "w");
  CHILD_CHECK(stderr != nullptr);
  CHILD_CHECK(::dup2(shared, STDERR_FILENO) == STDERR_FILENO);
  CHILD_CHECK(!opens_for_itself(STDERR_FILENO));
  const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
  setup_logging(std::make_shared<log_buffer::LogBuffer>(10), std::nullopt, std::nullopt, true);
  const int reader = reader_once_set_up();
  CHILD_CHECK(reader >= 0);
  constexpr int kLines = 40000;
  for (int i = 0; i < kLines; ++i) log::info("watchdog_server::monitor_loop", "line {:05} {}", i, std::string(60, 'x'));
  CHILD_CHECK(::fcntl(STDERR_FILENO, F_GETFL) == flags);

  std::string arrived = read_until_settled(reader);
  log::info("watchdog_server::monitor_loop", "after");
  arrived += read_until_settled(reader);
  constexpr std::string_view kNotice = " log lines not written to standard error: it was not read)\n";
  std::size_t dropped = 0;
  std::size_t last_notice = std::string::npos;
  for (auto at = arrived.find(kNotice); at != std::string::npos; at = arrived.find(kNotice, at + 1)) {
    last_notice = arrived.rfind('(', at);
    CHILD_CHECK(last_notice != std::string::npos);
    dropped += std::stoul(arrived.substr(last_notice + 1, at - last_notice - 1));
  }
  CHILD_CHECK(last_notice != std::string::npos);
  CHILD_CHECK(arrived.find(" INFO] after\n", last_notice) != std::string::npos);
  CHILD_CHECK(arrived.ends_with(" INFO] after\n"));
  CHILD_CHECK(occurrences(arrived, " INFO] ") - 1 + dropped == kLines + 1);
  return 0;
}

// A named FIFO whose reader was away when logging was set up (ENXIO on the stream's
// own entry), then comes and does not read. The banner, written while nobody could
// read it, is among the lines counted.
TEST(StandardError, AFifoWhoseReaderWasAwayHoldsUpNoLogging) {
  test_support::TempDir dir;
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(test_support::run_in_child([&] {
              ::signal(SIGPIPE, SIG_IGN);
              const int shared = test_support::open_fifo_whose_reader_went(fifo);
              CHILD_CHECK(shared >= 0);
              return check_logging_never_waits(shared, [&] {
                // The banner met no reader before one comes.
                if (!platform::settle_unwaiting_outputs(std::chrono::minutes(1))) return -1;
                return ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
              });
            }),
            test_support::exited(0));
}

// Root's pipe, and a watchdog started from it as another user: the stream's own entry
// cannot be opened (EACCES).
TEST(StandardError, AnotherUsersPipeHoldsUpNoLogging) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to hand a pipe of root's to another user";
  EXPECT_EQ(test_support::run_in_child([&] {
              int ends[2];
              CHILD_CHECK(::pipe(ends) == 0);
              CHILD_CHECK(drop_root_like_sudo());
              return check_logging_never_waits(ends[1], [&] { return ends[0]; });
            }),
            test_support::exited(0));
}

}  // namespace
}  // namespace quorent::process_setup
