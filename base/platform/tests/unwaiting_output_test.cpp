#include "platform/unwaiting_output.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "test_support/child_process.h"
#include "test_support/no_free_descriptors.h"
#include "test_support/other_user.h"
#include "test_support/temp_env.h"
#include "test_support/unread_stream.h"

namespace quorent::platform {
namespace {

using namespace std::chrono_literals;
using test_support::exited;
using test_support::drop_root_like_sudo;
using test_support::opens_for_itself;
using test_support::open_fifo_whose_reader_went;
using test_support::read_until_settled;
using test_support::run_in_child;

// Numbered, so that what arrives shows which lines did and in what order.
std::string numbered_line(int i) {
  std::string number = std::to_string(i);
  return "line " + std::string(6 - number.size(), '0') + number + " " + std::string(80, 'x') + "\n";
}

// Four megabytes of lines to an output whose reader does not read, more than any pipe
// or terminal holds: every write returns, the ones that find no room are refused and
// counted, and the shared description keeps its flags. Once the reader reads, exactly
// the lines taken arrive, whole and in order. 0 when all of that holds.
int check_never_waits(const UnwaitingOutput& output, int shared, int reader) {
  const int flags = ::fcntl(shared, F_GETFL);
  std::string taken;
  int refused = 0;
  for (int i = 0; i < 40000; ++i) {
    const std::string line = numbered_line(i);
    if (output.write(line)) {
      taken += line;
    } else {
      ++refused;
    }
  }
  CHILD_CHECK(refused > 0);
  CHILD_CHECK(!taken.empty());
  CHILD_CHECK(::fcntl(shared, F_GETFL) == flags);
  CHILD_CHECK(read_until_settled(reader, taken.size()) == taken);
  CHILD_CHECK(output.take_lost() == static_cast<std::uint64_t>(refused));
  return 0;
}

// A named FIFO whose reader was away when the output was made: its own open fails
// (ENXIO) and only the shared description, which waits, is left. What is written
// while nobody reads is lost and counted; then a reader comes and does not read.
TEST(UnwaitingOutput, AFifoWhoseReaderWasAwayIsNeverWaitedFor) {
  test_support::TempDir dir;
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(run_in_child([&] {
              // A write with no reader must cost a line, not the process.
              ::signal(SIGPIPE, SIG_IGN);
              // The parent's description waits, as a shell's does.
              const int shared = open_fifo_whose_reader_went(fifo);
              CHILD_CHECK(shared >= 0);
              CHILD_CHECK(!opens_for_itself(shared) && errno == ENXIO);

              const UnwaitingOutput output(shared);
              CHILD_CHECK(output.write("before any reader\n"));
              CHILD_CHECK(settle_unwaiting_outputs(1min));
              CHILD_CHECK(output.take_lost() == 1);
              CHILD_CHECK(output.take_lost() == 0);

              const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
              CHILD_CHECK(reader >= 0);
              return check_never_waits(output, shared, reader);
            }),
            exited(0));
}

// The output may go while its thread still holds texts for a reader that does not
// read: going does not wait, the texts still reach that reader, and a file that takes
// the number afterwards receives none of them.
TEST(UnwaitingOutput, TextsHeldWhenTheOutputGoesReachTheirReaderAndNoOtherFile) {
  test_support::TempDir dir;
  const std::string fifo = (dir.path() / "fifo").string();
  const std::string file = (dir.path() / "file").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(run_in_child([&] {
              ::signal(SIGPIPE, SIG_IGN);
              const int shared = open_fifo_whose_reader_went(fifo);
              CHILD_CHECK(shared >= 0);
              auto output = std::make_unique<UnwaitingOutput>(shared);
              const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
              CHILD_CHECK(reader >= 0);
              std::string taken;
              for (int i = 0; i < 2000; ++i) {
                if (output->write(numbered_line(i))) taken += numbered_line(i);
              }
              output.reset();
              ::close(shared);
              const int other = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
              CHILD_CHECK(other >= 0 && ::dup2(other, shared) == shared);
              CHILD_CHECK(read_until_settled(reader, taken.size()) == taken);
              struct stat info {};
              CHILD_CHECK(::stat(file.c_str(), &info) == 0 && info.st_size == 0);
              // An output made for the number now writes to the file, not to the FIFO.
              CHILD_CHECK(UnwaitingOutput(shared).write("to the file\n"));
              CHILD_CHECK(read_until_settled(reader).empty());
              CHILD_CHECK(::stat(file.c_str(), &info) == 0 && info.st_size == 12);
              return 0;
            }),
            exited(0));
}

// Root's pipe or terminal, written by a program started as another user from it: the
// stream's own entry cannot be opened (EACCES), and its reader does not read.
TEST(UnwaitingOutput, AnotherUsersPipeOrTerminalIsNeverWaitedFor) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to hand a pipe and a terminal of root's to another user";
  struct Stream {
    int shared = -1;
    int reader = -1;
  };
  struct Case {
    const char* name;
    std::function<bool(Stream&)> make;
  };
  const Case cases[] = {
      {"a pipe",
       [](Stream& s) {
         int ends[2];
         if (::pipe(ends) != 0) return false;
         s = {ends[1], ends[0]};
         return true;
       }},
      {"a terminal",
       [](Stream& s) {
         s.reader = ::posix_openpt(O_RDWR | O_NOCTTY);
         if (s.reader < 0 || ::grantpt(s.reader) != 0 || ::unlockpt(s.reader) != 0) return false;
         s.shared = ::open(::ptsname(s.reader), O_RDWR | O_NOCTTY);
         termios raw{};
         if (s.shared < 0 || ::tcgetattr(s.shared, &raw) != 0) return false;
         // Read back as written: no carriage returns added.
         ::cfmakeraw(&raw);
         return ::tcsetattr(s.shared, TCSANOW, &raw) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_in_child([&] {
                Stream stream;
                CHILD_CHECK(c.make(stream));
                CHILD_CHECK(drop_root_like_sudo());
                CHILD_CHECK(!opens_for_itself(stream.shared) && errno == EACCES);
                const UnwaitingOutput output(stream.shared);
                return check_never_waits(output, stream.shared, stream.reader);
              }),
              exited(0));
  }
}

// No descriptor was free when the output was made (nor its own open of the stream nor a
// duplicate for a thread could be had): the write then is refused and counted, and the
// output is made at a later write, once one is free, whatever stream it is.
TEST(UnwaitingOutput, AnOutputMadeWithNoDescriptorFreeIsMadeAtALaterWrite) {
  test_support::TempDir dir;
  struct Stream {
    int shared = -1;
    int reader = -1;
  };
  struct Case {
    const char* name;
    bool needs_root;
    std::function<bool(Stream&)> make;
    // Once the descriptors are free again.
    std::function<bool(Stream&)> reader_comes;
  };
  const auto pipe = [](Stream& s) {
    int ends[2];
    if (::pipe(ends) != 0) return false;
    s = {ends[1], ends[0]};
    return true;
  };
  const auto reader_there = [](Stream&) { return true; };
  const std::string fifo = (dir.path() / "fifo").string();
  const Case cases[] = {
      {"a pipe of its own", false, pipe, reader_there},
      {"a FIFO whose reader was away", false,
       [&](Stream& s) {
         s.shared = ::mkfifo(fifo.c_str(), 0600) == 0 ? test_support::open_fifo_whose_reader_went(fifo) : -1;
         return s.shared >= 0;
       },
       [&](Stream& s) {
         s.reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
         return s.reader >= 0;
       }},
      {"another user's pipe", true, [&](Stream& s) { return pipe(s) && drop_root_like_sudo(); }, reader_there},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    EXPECT_EQ(run_in_child([&] {
                ::signal(SIGPIPE, SIG_IGN);
                Stream stream;
                CHILD_CHECK(c.make(stream));
                test_support::NoFreeDescriptors none;
                CHILD_CHECK(none.none_free());
                const UnwaitingOutput output(stream.shared);
                CHILD_CHECK(!output.write("refused: no descriptor was free\n"));
                none.give_back();
                CHILD_CHECK(c.reader_comes(stream));
                const std::string later = "written once one is free\n";
                CHILD_CHECK(output.write(later));
                CHILD_CHECK(read_until_settled(stream.reader, later.size()) == later);
                CHILD_CHECK(output.take_lost() == 1);
                return 0;
              }),
              exited(0));
  }
}

}  // namespace
}  // namespace quorent::platform
