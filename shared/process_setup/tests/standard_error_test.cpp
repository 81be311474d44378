// Standard error written by several parts of the process at once (the logger, a fatal
// stop's report, the log file's own reports), where the process cannot open the stream
// for itself and a thread waits for its reader.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <source_location>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "application/fatal_stop.h"
#include "platform/unwaiting_output.h"
#include "process_setup/logging.h"
#include "rotating_file.h"
#include "test_support/child_process.h"
#include "test_support/no_free_descriptors.h"
#include "test_support/other_user.h"
#include "test_support/temp_env.h"
#include "test_support/text.h"
#include "test_support/unread_stream.h"

namespace quorent::process_setup {
namespace {

namespace fs = std::filesystem;
using test_support::exited;
using test_support::read_until_settled;
using test_support::run_in_child;

constexpr std::string_view kTarget = "watchdog_server::monitor_loop";
// What a test writes to fill a stream; in no text of the process.
constexpr char kFill = '#';

// The checks of a child whose standard error is the stream under test report where the
// test's own went. False when that cannot be had.
bool report_checks_aside() {
  const int aside = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  FILE* report = aside >= 0 ? ::fdopen(aside, "w") : nullptr;
  if (report == nullptr) return false;
  stderr = report;
  return true;
}

// Writes through `fd`, which does not wait, until the stream holds no more, byte by byte
// at the end, so that no line of the process fits in.
bool fill(int fd) {
  const std::string block(4096, kFill);
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, &kFill, 1) > 0) {
  }
  return errno == EAGAIN;
}

struct Stream {
  int shared = -1;
  int reader = -1;
  // Writes to the same stream without waiting, for the test to fill it.
  int filler = -1;
};

// A standard error the process cannot open for itself, and on which its thread waits.
struct StreamCase {
  const char* name;
  bool needs_root;
  // In the child, before logging is set up.
  std::function<bool(Stream&)> make;
  // Once logging is set up: the reader is there, and the filler.
  std::function<bool(Stream&)> reader_comes;
};

// The cases this machine can run: a named FIFO whose reader was away when logging was
// set up (ENXIO on the stream's own entry), and root's pipe written as another user
// (EACCES), which needs root and a temporary folder other users can pass through.
std::vector<StreamCase> relayed_streams(const fs::path& dir) {
  const std::string fifo = (dir / "fifo").string();
  std::vector<StreamCase> cases = {
      {"a FIFO whose reader was away", false,
       [fifo](Stream& s) {
         s.shared = ::mkfifo(fifo.c_str(), 0600) == 0 ? test_support::open_fifo_whose_reader_went(fifo) : -1;
         return s.shared >= 0;
       },
       [fifo](Stream& s) {
         // The banner met no reader before one comes.
         if (!platform::settle_unwaiting_outputs(std::chrono::minutes(1))) return false;
         s.reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
         s.filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
         return s.reader >= 0 && s.filler >= 0;
       }},
  };
  if (::geteuid() == 0 && !test_support::closed_to_other_users(dir)) {
    cases.push_back({"another user's pipe", true,
                     [](Stream& s) {
                       int ends[2];
                       if (::pipe(ends) != 0) return false;
                       s = {ends[1], ends[0],
                            ::open(("/proc/self/fd/" + std::to_string(ends[1])).c_str(), O_WRONLY | O_NONBLOCK)};
                       return s.filler >= 0 && test_support::drop_root_like_sudo();
                     },
                     [](Stream&) { return true; }});
  }
  return cases;
}

// What another part of the process writes to standard error after the logger's lines,
// each text longer than any of those lines: `marks` are what shows of it, in order.
struct LaterWriter {
  const char* name;
  std::function<void()> write;
  std::vector<std::string> marks;
  // Log lines it writes too.
  int lines = 0;
};

std::vector<LaterWriter> later_writers(const fs::path& log_file) {
  return {
      {"a fatal stop's report",
       [] {
         application::report_fatal_stop(application::FatalStopInfo{
             "a fatal stop's report, written after the lines", false, std::source_location::current()});
       },
       {"panicked at ", "a fatal stop's report, written after the lines\n"}},
      {"another output of standard error",
       [] {
         (void)platform::UnwaitingOutput(STDERR_FILENO)
             .write("a text of another output of standard error, written after the lines\n");
       },
       {"a text of another output of standard error, written after the lines\n"}},
      {"the log file's report",
       [log_file] {
         // The log file may not grow: the next line's write fails and is reported.
         ::signal(SIGXFSZ, SIG_IGN);
         rlimit limit{};
         ::getrlimit(RLIMIT_FSIZE, &limit);
         limit.rlim_cur = fs::file_size(log_file_names(log_file).current());
         ::setrlimit(RLIMIT_FSIZE, &limit);
         log::info(kTarget, "the line past the log file's limit");
       },
       {": write failed: File too large\n", "INFO] the line past the log file's limit\n"},
       1},
  };
}

// Each case of stream and writer, run in a child whose standard error is that stream:
// logging is set up to it and to `log_file`, then the reader comes and the stream is
// filled, so that what is written next waits for the reader. `then` goes on; 0 when
// all of it holds.
void for_each_case(const fs::path& dir, const std::function<int(Stream&, const LaterWriter&)>& then) {
  const fs::path logs = dir / "logs";
  const fs::path log_file = logs / "wd.log";
  for (const StreamCase& stream_case : relayed_streams(dir)) {
    for (const LaterWriter& writer : later_writers(log_file)) {
      SCOPED_TRACE(std::string(stream_case.name) + ", then " + writer.name);
      // Each case with files of its own, that its user may write.
      fs::remove(dir / "fifo");
      fs::remove_all(logs);
      fs::create_directories(logs);
      if (stream_case.needs_root) {
        fs::permissions(dir, fs::perms::others_exec, fs::perm_options::add);
        ASSERT_TRUE(test_support::give_to(logs, test_support::kNobody));
      }
      EXPECT_EQ(run_in_child([&] {
                  ::signal(SIGPIPE, SIG_IGN);
                  if (!report_checks_aside()) return 2;
                  Stream stream;
                  CHILD_CHECK(stream_case.make(stream));
                  CHILD_CHECK(::dup2(stream.shared, STDERR_FILENO) == STDERR_FILENO);
                  CHILD_CHECK(!test_support::opens_for_itself(STDERR_FILENO));
                  setup_logging(std::make_shared<log_buffer::LogBuffer>(10), std::nullopt, log_file, true);
                  CHILD_CHECK(stream_case.reader_comes(stream));
                  CHILD_CHECK(fill(stream.filler));
                  ::close(stream.filler);
                  return then(stream, writer);
                }),
                exited(0));
    }
  }
}

// Whatever part writes after the logger's lines, while they still wait for the reader,
// comes to the reader after them: the lines whole and in order, then the part's text.
TEST(StandardError, EveryPartsTextComesAfterTheLinesLoggedBeforeIt) {
  test_support::TempDir dir;
  for_each_case(dir.path(), [](Stream& stream, const LaterWriter& writer) {
    // Within what the stream's thread holds for a reader that does not read.
    constexpr int kLines = 500;
    for (int i = 0; i < kLines; ++i) log::info(kTarget, "line {:06}", i);
    writer.write();
    std::string arrived = read_until_settled(stream.reader);
    std::erase(arrived, kFill);

    std::size_t at = 0;
    for (int i = 0; i < kLines; ++i) {
      at = arrived.find(fmt::format(" INFO] line {:06}\n", i), at);
      CHILD_CHECK(at != std::string::npos);
    }
    for (const std::string& mark : writer.marks) {
      at = arrived.find(mark, at);
      CHILD_CHECK(at != std::string::npos);
      at += mark.size();
    }
    CHILD_CHECK(at == arrived.size());
    return 0;
  });
}

// A text of any part that finds no room left for the reader is counted with the
// logger's dropped lines: once the reader reads, the next line says how many texts did
// not reach it, and those and the lines that did are all that was written.
TEST(StandardError, EveryPartsTextThatFindsNoRoomIsCountedWithTheDroppedLines) {
  test_support::TempDir dir;
  for_each_case(dir.path(), [](Stream& stream, const LaterWriter& writer) {
    // More than the stream's thread holds for a reader that does not read.
    constexpr int kLines = 2000;
    for (int i = 0; i < kLines; ++i) log::info(kTarget, "line {:06}", i);
    writer.write();
    std::string arrived = read_until_settled(stream.reader);
    log::info(kTarget, "after");
    arrived += read_until_settled(stream.reader);
    std::erase(arrived, kFill);

    constexpr std::string_view kNotice = " log lines not written to standard error: it was not read)\n";
    std::size_t dropped = 0;
    for (auto at = arrived.find(kNotice); at != std::string::npos; at = arrived.find(kNotice, at + 1)) {
      const std::size_t open = arrived.rfind('(', at);
      CHILD_CHECK(open != std::string::npos);
      dropped += std::stoul(arrived.substr(open + 1, at - open - 1));
    }
    CHILD_CHECK(arrived.ends_with(" INFO] after\n"));
    CHILD_CHECK(arrived.find(writer.marks.front()) == std::string::npos);
    // The banner, the lines, the writer's own and the last; and the writer's text.
    const std::size_t lines = 1 + kLines + writer.lines + 1;
    CHILD_CHECK(test_support::occurrences(arrived, " INFO] ") + dropped == lines + 1);
    return 0;
  });
}

// The log file cannot be opened for want of a descriptor, and its report cannot be
// written for the same want: a later fault's report reaches standard error once
// descriptors are free again.
TEST(StandardError, TheLogFilesReportsComeOnceADescriptorIsFree) {
  test_support::TempDir dir;
  const LogFileNames names = log_file_names(dir.path() / "logs" / "wd.log");
  EXPECT_EQ(run_in_child([&] {
              ::signal(SIGXFSZ, SIG_IGN);
              if (!report_checks_aside()) return 2;
              int ends[2];
              CHILD_CHECK(::pipe2(ends, O_NONBLOCK) == 0);
              CHILD_CHECK(::dup2(ends[1], STDERR_FILENO) == STDERR_FILENO);
              auto writer = RotatingFileWriter::create(names);
              CHILD_CHECK(writer.has_value());
              {
                test_support::NoFreeDescriptors none;
                CHILD_CHECK(none.none_free());
                (*writer)->write("INFO [t] no descriptor for the file\n");
              }
              (*writer)->write("INFO [t] the file opens\n");
              rlimit limit{};
              CHILD_CHECK(::getrlimit(RLIMIT_FSIZE, &limit) == 0);
              limit.rlim_cur = fs::file_size(names.current());
              CHILD_CHECK(::setrlimit(RLIMIT_FSIZE, &limit) == 0);
              (*writer)->write("INFO [t] past the file's limit\n");
              CHILD_CHECK(read_until_settled(ends[0]) ==
                          "log file " + names.current().string() + ": write failed: File too large\n");
              return 0;
            }),
            exited(0));
}

}  // namespace
}  // namespace quorent::process_setup
