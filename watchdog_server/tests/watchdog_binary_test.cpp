// The real WD-Quorent binary in subprocesses, each in its own temporary home.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/credentials_store.h"
#include "https_test_kit/certificates.h"
#include "https_test_kit/test_server.h"
#include "test_support/child_process.h"
#include "test_support/other_user.h"
#include "test_support/temp_dir.h"
#include "test_support/temp_env.h"
#include "test_support/unread_stream.h"
#include "test_support/wd_test_child.h"
#include "test_util.h"
#include "watchdog_process.h"

extern char** environ;

namespace quorent::watchdog_server {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using watchdog_process::eventually;
using watchdog_process::Finished;
using watchdog_process::HeldLock;
using watchdog_process::lock_taken;
using watchdog_process::occurrences;
using watchdog_process::Watchdog;


class WatchdogBinary : public test_support::TempDirTest {};

TEST_F(WatchdogBinary, AnswersHelpAndVersionAndRejectsBadLines) {
  Finished version = Watchdog(dir(), {"--version"}).wait();
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "quorent_watchdog 2.9.5\n");

  Finished help = Watchdog(dir(), {"--help"}).wait();
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.out, HasSubstr("--client-metadata"));

  Finished verbose = Watchdog(dir(), {"--log-level", "verbose"}).wait();
  EXPECT_EQ(verbose.code, 1);
  EXPECT_THAT(verbose.err, HasSubstr("attempted to convert a string that doesn't match an existing log level"));
  EXPECT_TRUE(verbose.out.empty());

  EXPECT_EQ(Watchdog(dir(), {"--unknown"}).wait().code, 1);
}

TEST_F(WatchdogBinary, ASecondWatchdogLeavesWithCodeZeroWhileTheLockIsHeld) {
  https_test_kit::clear_proxy_environment();
  https_test_kit::TestServer sink;
  const fs::path monitoring = dir() / "config/Quorent/monitoring";
  HeldLock lock(monitoring);
  // The accepted spellings of levels and of repeatable options start a run that then
  // meets the held lock.
  const std::vector<std::vector<std::string>> lines{
      {"--log-level", "TRACE"},
      {"--log-level", "Warn", "-m", "a=1", "b=2", "-m", "c=3"},
      {"--tls_config"},
      {"--tls_config", "insecure=true", "-c", "x"}};
  for (std::vector<std::string> args : lines) {
    const bool warn_level = std::find(args.begin(), args.end(), "Warn") != args.end();
    args.insert(args.end(), {"--log_to_stderr", "--notify-url", sink.url("")});
    Finished second = Watchdog(dir(), args).wait();
    EXPECT_EQ(second.code, 0) << args.front();
    // At warn the info line is filtered out like any other.
    if (!warn_level) {
      EXPECT_THAT(second.err, HasSubstr("INFO] terminating because another watchdog is already running."));
    }
  }
  EXPECT_TRUE(fs::exists(monitoring / "watchdog.lock"));
  // The exit on a held lock drains the send queue: every refused watchdog's start event arrived.
  std::size_t starts = 0;
  for (const auto& request : sink.requests()) {
    starts += nlohmann::json::parse(request.body).value("kind", "") == "wd_start" ? 1 : 0;
  }
  EXPECT_EQ(starts, lines.size());
}

TEST_F(WatchdogBinary, AnUnusableLockFileEndsWithCodeOne) {
  // A directory where the lock file belongs cannot be opened for writing.
  fs::create_directories(dir() / "config/Quorent/monitoring/watchdog.lock");
  Finished finished = Watchdog(dir(), {"--log_to_stderr"}).wait();
  EXPECT_EQ(finished.code, 1);
  EXPECT_THAT(finished.err, HasSubstr("ERROR] could not take the lock"));
  EXPECT_THAT(finished.err, ::testing::Not(HasSubstr("another watchdog is already running")));
}

// Whatever sits where the lock file belongs, the watchdog neither waits on it nor
// follows it out of the monitoring directory: the lock error, code 1.
TEST_F(WatchdogBinary, ALockPathThatIsNoRegularFileEndsWithCodeOne) {
  const fs::path monitoring = dir() / "config/Quorent/monitoring";
  fs::create_directories(monitoring);
  const fs::path outside = dir() / "outside.lock";
  const std::vector<std::function<void(const fs::path&)>> plant{
      [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
      [&](const fs::path& path) { fs::create_symlink(outside, path); },
  };
  for (const auto& make : plant) {
    const fs::path lock = monitoring / "watchdog.lock";
    fs::remove(lock);
    make(lock);
    Finished finished = Watchdog(dir(), {"--log_to_stderr"}).wait(60s);
    EXPECT_EQ(finished.code, 1) << finished.err;
    EXPECT_THAT(finished.err, HasSubstr("ERROR] could not take the lock"));
  }
  EXPECT_FALSE(fs::exists(outside)) << "no file is made through the link";
}


// How a peer churns the configuration folder, as fast as it can. Each call is one
// round; the folder is back, with the announcement in it, at the end of it.
struct Churn {
  const char* name;
  // Peers at once.
  int peers;
  void (*round)(const fs::path& folder, const fs::path& announced, std::size_t round);
};

void PrintTo(const Churn& churn, std::ostream* out) { *out << churn.name; }

class FolderChurn : public test_support::TempDirTest, public ::testing::WithParamInterface<Churn> {};

// A peer (an installer, say) removing the configuration folder and making it again
// with a product process's monitoring file, or swapping it for something else and
// back, in a tight loop: the lock file's directory goes away between the pass making
// it and the lock opening it. That must not end supervision: the supervised process
// keeps the run going, and once the peer stops the lock is on the file at the path
// again and a second watchdog is refused.
TEST_P(FolderChurn, DoesNotEndSupervision) {
  https_test_kit::clear_proxy_environment();
  https_test_kit::TestServer sink;
  const std::vector<std::string> args{"--log_to_stderr", "--log-level", "debug", "--notify-url", sink.url("")};
  const fs::path folder = dir() / "config/Quorent";
  const fs::path monitoring = folder / "monitoring";
  auto product = test_support::TestChild::start({});
  const fs::path announced = monitoring / (std::to_string(product.pid()) + "-Quorent.exe");
  fs::create_directories(monitoring);
  std::ofstream{announced};
  Watchdog running(dir(), args);
  constexpr std::string_view kPass = "old monitoring files";
  ASSERT_TRUE(eventually([&] { return running.err_so_far().find(kPass) != std::string::npos; }));
  const auto alive = [&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(running.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  };

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> cycles{0};
  const auto churn = [&] {
    for (std::size_t round = 0; !stop.load(); ++round) {
      GetParam().round(folder, announced, round);
      cycles.fetch_add(1);
    }
  };
  std::vector<std::thread> peers;
  for (int i = 0; i < GetParam().peers; ++i) peers.emplace_back(churn);
  // Two passes under the churn, or the end of the watchdog. The scan may miss the
  // product's file while the folder is away; two passes stay within the idle limit.
  const std::size_t before = occurrences(running.err_so_far(), kPass);
  const bool two_passes =
      eventually([&] { return !alive() || occurrences(running.err_so_far(), kPass) >= before + 2; }, 90s);
  stop = true;
  for (auto& peer : peers) peer.join();
  EXPECT_TRUE(two_passes) << "the passes stalled under the churn";
  if (!alive()) {
    Finished ended = running.wait(5s);
    FAIL() << "the watchdog ended with code " << ended.code << " under the churn after " << cycles.load()
           << " cycles:\n"
           << ended.err;
  }

  // The next pass places the lock on the file at the path again.
  const fs::path lock = monitoring / "watchdog.lock";
  ASSERT_TRUE(eventually([&] { return lock_taken(lock); }, 60s)) << running.err_so_far();
  Finished second = Watchdog(dir(), args).wait();
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_THAT(second.err, HasSubstr("terminating because another watchdog is already running."));

  std::ofstream(dir() / "data/Quorent/exit_signal") << "stop";
  Finished finished = running.wait(60s);
  EXPECT_EQ(finished.code, 101) << finished.err;
  EXPECT_THAT(finished.err, ::testing::Not(HasSubstr("ERROR] could not take the lock")));
}

INSTANTIATE_TEST_SUITE_P(
    WatchdogBinary, FolderChurn,
    ::testing::Values(
        // Two of them, so that the directory is away more often than not.
        Churn{"RemovedAndMadeAgain", 2,
              [](const fs::path& folder, const fs::path& announced, std::size_t) {
                std::error_code ignored;
                fs::remove_all(folder, ignored);
                fs::create_directories(announced.parent_path(), ignored);
                std::ofstream{announced};
              }},
        Churn{"SwappedForOddThings", 1,
              [](const fs::path& folder, const fs::path&, std::size_t round) {
                const fs::path away = folder.string() + ".real";
                std::error_code ignored;
                fs::rename(folder, away, ignored);
                testing::odd_things()[round % testing::odd_things().size()].plant(folder);
                // There most of the time, so that the passes meet it.
                std::this_thread::sleep_for(2ms);
                // The watchdog may make the folder again at any moment meanwhile.
                for (int attempt = 0; attempt < 100 && fs::exists(away, ignored); ++attempt) {
                  fs::remove_all(folder, ignored);
                  fs::rename(away, folder, ignored);
                }
              }}),
    [](const ::testing::TestParamInfo<Churn>& info) { return std::string(info.param.name); });

// A CA file that is a device or a FIFO without writer takes the fallback instead of
// filling memory or blocking start-up: the run reaches the lock (held here) and
// leaves as a refused watchdog does.
TEST_F(WatchdogBinary, AnUnreadableCaFileFallsBackToTheSystemRoots) {
  HeldLock lock(dir() / "config/Quorent/monitoring");
  const fs::path fifo = dir() / "ca.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& ca : {std::string("/dev/zero"), fifo.string()}) {
    Finished finished = Watchdog(dir(), {"--log_to_stderr", "--tls_config", "ca_certs=" + ca}).wait(60s);
    EXPECT_EQ(finished.code, 0) << ca << ": " << finished.err;
    EXPECT_THAT(finished.err, HasSubstr("terminating because another watchdog is already running.")) << ca;
  }
}

// A closed reader of standard error costs log lines, never the process.
TEST_F(WatchdogBinary, AClosedStandardErrorDoesNotEndTheProcess) {
  HeldLock lock(dir() / "config/Quorent/monitoring");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  Watchdog watchdog(dir(), {"--log_to_stderr", "--log-level", "trace"}, {}, fds[1]);
  ::close(fds[1]);
  EXPECT_EQ(watchdog.wait(60s).code, 0) << "128 + 13 is the end by SIGPIPE";
}

// A parent may close standard input, output and error before starting the watchdog.
// The files it opens then must not take their numbers: log lines written to standard
// error would land in the lock file, the report or the configuration file. Asked for every line, it still writes none of them into
// its files, and it supervises as usual.
TEST_F(WatchdogBinary, ClosedStandardStreamsReceiveNothingMeantForTheFiles) {
  https_test_kit::clear_proxy_environment();
  https_test_kit::TestServer sink;
  const fs::path monitoring = dir() / "config/Quorent/monitoring";
  const fs::path report = dir() / "report.txt";
  fs::create_directories(monitoring);
  auto product = test_support::TestChild::start({"--announce", monitoring.string()});
  Watchdog running(dir(),
                   {"--report-file", report.string(), "--notify-url", sink.url(""), "--log_to_stderr", "--log-level",
                    "trace"},
                   {"GITPOD_REPO_ROOT=test"}, watchdog_process::kClosedStandardStreams);
  ASSERT_TRUE(eventually([&] { return read_file(report).find("watch Quorent.exe") != std::string::npos; }))
      << read_file(report);
  // Past the lines of the first pass and the configuration watcher's start.
  std::this_thread::sleep_for(2s);
  std::ofstream(dir() / "data/Quorent/exit_signal") << "stop";
  EXPECT_EQ(running.wait(60s).code, 101);
  EXPECT_EQ(read_file(report), "watch Quorent.exe\n");
  EXPECT_EQ(fs::file_size(monitoring / "watchdog.lock"), 0u) << read_file(monitoring / "watchdog.lock");
  const std::string config = read_file(dir() / "config/Quorent/quorent_config.json");
  EXPECT_TRUE(nlohmann::json::accept(config)) << config;
  for (const auto& entry : fs::directory_iterator(dir() / "config/Quorent")) {
    EXPECT_EQ(read_file(entry.path()).find("WD-Quorent"), std::string::npos) << entry.path();
  }
}

// Fills the pipe or socket written through `fd` until it takes no more.
void fill(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ASSERT_EQ(::fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
  const std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(::fcntl(fd, F_SETFL, flags), 0);
}

// Standard error read by a parent that stops reading (it hangs, say), full before the
// watchdog writes its first line. Every thread that logs would wait for that reader,
// supervision and the exit signal's end included. Instead the lines that find no room
// are dropped: the watchdog kills a process over its limit and leaves on the exit
// signal, and once the reader reads again the lines come with a word on those lost.
TEST_F(WatchdogBinary, AStandardErrorNobodyReadsHoldsUpNoSupervision) {
  https_test_kit::clear_proxy_environment();
  https_test_kit::TestServer sink;
  const fs::path monitoring = dir() / "config/Quorent/monitoring";
  fs::create_directories(monitoring);
  const std::vector<std::pair<const char*, std::function<int(int*)>>> readers{
      {"a pipe", [](int* ends) { return ::pipe2(ends, O_CLOEXEC); }},
      {"a socket", [](int* ends) { return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends); }},
  };
  for (const auto& [kind, make] : readers) {
    SCOPED_TRACE(kind);
    const fs::path report = dir() / (std::string("report-") + kind[2] + ".txt");
    auto hog = test_support::TestChild::start(
        {"--announce", monitoring.string(), "--name", "QuorentHog.exe", "--hold-mb", "64"});
    int ends[2];
    ASSERT_EQ(make(ends), 0);
    fill(ends[1]);
    Watchdog running(dir(),
                     {"--report-file", report.string(), "--notify-url", sink.url(""), "--log_to_stderr",
                      "--log-level", "trace"},
                     {"GITPOD_REPO_ROOT=test"}, ends[1]);
    EXPECT_TRUE(eventually([&] { return read_file(report).find("kill QuorentHog.exe memory ") != std::string::npos; }))
        << read_file(report);
    // The parent's own end, which the watchdog shares, still waits as it did.
    EXPECT_EQ(::fcntl(ends[1], F_GETFL) & O_NONBLOCK, 0);
    ::close(ends[1]);

    std::string read;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      char buffer[65536];
      for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) read.append(buffer, static_cast<std::size_t>(n));
      done = true;
    });
    std::this_thread::sleep_for(1s);
    std::ofstream(dir() / "data/Quorent/exit_signal") << "stop";
    EXPECT_EQ(running.wait(60s).code, 101);
    ASSERT_TRUE(eventually([&] { return done.load(); }, 10s));
    reader.join();
    ::close(ends[0]);
    fs::remove(dir() / "data/Quorent/exit_signal");
    EXPECT_THAT(read, HasSubstr("lines not written to standard error"));
    EXPECT_THAT(read, HasSubstr("the exit signal changed: leaving"));
  }
}

// Standard error that the watchdog cannot open for itself, written as `user` when given,
// full, its reader's end (which `once_logging` gives when the watchdog holds its lock,
// its logging set up) not read. Only the shared
// description is left, and it waits: the watchdog must still kill a process over its
// limit and leave on the exit signal, and leave that description's flags as they were.
void expect_no_wait_on(const fs::path& root, int shared, std::optional<uid_t> user,
                       const std::function<int()>& once_logging) {
  https_test_kit::clear_proxy_environment();
  https_test_kit::TestServer sink;
  const fs::path monitoring = root / "config/Quorent/monitoring";
  const fs::path report = root / "report.txt";
  fs::create_directories(monitoring);
  auto hog = test_support::TestChild::start(
      {"--announce", monitoring.string(), "--name", "QuorentHog.exe", "--hold-mb", "64"}, 60s, user);
  const int flags = ::fcntl(shared, F_GETFL);
  Watchdog running(root,
                   {"--report-file", report.string(), "--notify-url", sink.url(""), "--log_to_stderr", "--log-level",
                    "trace"},
                   {"GITPOD_REPO_ROOT=test"}, shared, user);
  ASSERT_TRUE(eventually([&] { return lock_taken(monitoring / "watchdog.lock"); })) << read_file(report);
  if (user) {
    EXPECT_THAT(read_file(fs::path("/proc") / std::to_string(running.pid()) / "status"),
                ::testing::ContainsRegex("\nUid:\t" + std::to_string(*user) + "\t"));
  }
  const int reader = once_logging();
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(eventually([&] { return read_file(report).find("kill QuorentHog.exe memory ") != std::string::npos; }))
      << read_file(report);
  EXPECT_EQ(::fcntl(shared, F_GETFL), flags);
  ::close(shared);

  std::mutex mutex;
  std::string read;
  std::atomic<bool> stop{false};
  std::thread reading([&] {
    char buffer[65536];
    while (!stop) {
      pollfd ready{reader, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const ssize_t n = ::read(reader, buffer, sizeof buffer);
      if (n == 0) break;
      std::lock_guard<std::mutex> lock(mutex);
      if (n > 0) read.append(buffer, static_cast<std::size_t>(n));
    }
  });
  // What was held for the reader comes: the kill's line, or, when it found no room,
  // the word on the lines dropped.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return read.find("INFO] killing process ") != std::string::npos ||
           read.find("lines not written to standard error: it was not read)") != std::string::npos;
  })) << read.substr(read.size() > 4000 ? read.size() - 4000 : 0);
  std::ofstream(root / "data/Quorent/exit_signal") << "stop";
  EXPECT_EQ(running.wait(60s).code, 101);
  stop = true;
  reading.join();
  ::close(reader);
}

// A named FIFO whose reader was away when the watchdog started (ENXIO on the stream's
// own entry), then comes, takes a pipe's worth and reads no more.
TEST_F(WatchdogBinary, AFifoWhoseReaderWasAwayHoldsUpNoSupervision) {
  const fs::path fifo = dir() / "stderr-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int shared = test_support::open_fifo_whose_reader_went(fifo, O_CLOEXEC);
  ASSERT_GE(shared, 0);
  expect_no_wait_on(dir(), shared, std::nullopt, [&] {
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int filler = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(filler, 0);
    if (filler >= 0) {
      fill(filler);
      ::close(filler);
    }
    return reader;
  });
}

// A watchdog started as another user from root's pipe (`sudo -u`, `runuser`, a launcher
// running as root): the stream's own entry cannot be opened (EACCES), and the pipe is
// full before the first line.
TEST_F(WatchdogBinary, AnotherUsersPipeHoldsUpNoSupervision) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to start the watchdog as another user on a pipe of root's";
  if (!fs::exists(test_support::kSetprivPath)) GTEST_SKIP() << "no setpriv to start the watchdog as another user";
  if (auto closed = test_support::closed_to_other_users(dir())) GTEST_SKIP() << *closed << " is closed to other users";
  using test_support::kNobody;
  // The folders of nobody, who runs it: the product's, the home and the report's.
  const fs::path root = dir() / "other";
  for (const fs::path& folder : {root / "home/.config", root / "data/Quorent", root / "config/Quorent/monitoring"}) {
    fs::create_directories(folder);
  }
  fs::permissions(dir(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  ASSERT_TRUE(test_support::give_to(root, kNobody));
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  fill(ends[1]);
  expect_no_wait_on(root, ends[1], kNobody, [&] { return ends[0]; });
}

// The soft descriptor limit is raised to the hard one at start.
TEST_F(WatchdogBinary, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max < 128) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = original;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  Watchdog running(dir(), {"--log_to_stderr", "--log-level", "debug"});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  ASSERT_TRUE(eventually([&] { return running.err_so_far().find("old monitoring files") != std::string::npos; }));
  const std::string limits = read_file(fs::path("/proc") / std::to_string(running.pid()) / "limits");
  const std::string hard = original.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(original.rlim_max);
  EXPECT_THAT(limits, ::testing::ContainsRegex("Max open files +" + hard + " +" + hard)) << limits;
}

// The monitoring directory removed under a running watchdog, and a second one
// started: the old lock covers a deleted file only, so without a check both would
// supervise. The next pass of the first finds out; exactly one goes on, and the
// other leaves as a refused watchdog does.
TEST_F(WatchdogBinary, ARemovedLockFileIsTakenAgainSoOnlyOneWatchdogRuns) {
  Watchdog first(dir(), {"--log_to_stderr", "--log-level", "debug"});
  ASSERT_TRUE(eventually([&] { return first.err_so_far().find("old monitoring files") != std::string::npos; }));
  fs::remove_all(first.monitoring_dir());
  Watchdog second(dir(), {"--log_to_stderr", "--log-level", "debug"});
  std::optional<Finished> ended;
  pid_t survivor = -1;
  ASSERT_TRUE(eventually(
      [&] {
        for (Watchdog* candidate : {&first, &second}) {
          siginfo_t info{};
          if (::waitid(P_PID, static_cast<id_t>(candidate->pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
              info.si_pid == 0) {
            continue;
          }
          ended = candidate->wait(5s);
          survivor = (candidate == &first ? second : first).pid();
          return true;
        }
        return false;
      },
      60s))
      << "both watchdogs kept running";
  EXPECT_EQ(ended->code, 0) << ended->err;
  EXPECT_THAT(ended->err, HasSubstr("terminating because another watchdog is already running."));
  // The other one is still supervising.
  EXPECT_EQ(::kill(survivor, 0), 0);
}

// An endpoint that accepts and never answers: the exit signal ends the run within
// the drain deadline (10 s) of the change to the file, instead of one 30 s time-out
// per queued event, and a process announced once the exit has begun is left alone
// although report mode would kill it at once for its memory.
TEST_F(WatchdogBinary, AnExitWithAStalledEndpointIsBoundedAndKillsNothingMore) {
  https_test_kit::clear_proxy_environment();
  https_test_kit::TestServer sink;
  https_test_kit::Reply stall;
  stall.stall = true;
  sink.set_default(stall);
  const fs::path monitoring = dir() / "config/Quorent/monitoring";
  Watchdog running(dir(), {"--log_to_stderr", "--log-level", "debug", "--notify-url", sink.url(""),
                           "--report-file", (dir() / "report.txt").string()});
  ASSERT_TRUE(eventually([&] { return running.err_so_far().find("old monitoring files") != std::string::npos; }));
  ASSERT_TRUE(sink.wait_for_requests(1));
  const auto signalled = std::chrono::steady_clock::now();
  std::ofstream(dir() / "data/Quorent/exit_signal") << "stop";
  ASSERT_TRUE(eventually([&] { return running.err_so_far().find("the exit signal changed") != std::string::npos; }));
  auto hog = test_support::TestChild::start(
      {"--announce", monitoring.string(), "--name", "late.exe", "--hold-mb", "64"});
  Finished finished = running.wait(60s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(finished.code, 101) << finished.err;
  // The deadline counts from the change, not from the look that saw it; the rest
  // is slack for a loaded machine. Three queued events at 30 s each would be 90 s.
  EXPECT_LT(took, 15s);
  EXPECT_THAT(finished.err, ::testing::Not(HasSubstr("killing process")));
  int status = 0;
  EXPECT_EQ(::waitpid(hog.pid(), &status, WNOHANG), 0) << "the late process was killed";
  hog.kill_and_wait();
}

TEST_F(WatchdogBinary, TheExitSignalFileEndsARunningWatchdogWith101) {
  Watchdog running(dir(), {"--log_to_stderr", "--log-level", "debug"});
  // Supervision has begun once the first pass logged its clean-up.
  ASSERT_TRUE(eventually([&] { return running.err_so_far().find("old monitoring files") != std::string::npos; }));
  std::ofstream(dir() / "data/Quorent/exit_signal") << "stop";
  Finished finished = running.wait(60s);
  EXPECT_EQ(finished.code, 101);
}

TEST_F(WatchdogBinary, AReportFileInAMissingDirectoryStopsWith101) {
  Finished finished = Watchdog(dir(), {"--report-file", (dir() / "missing/report.txt").string(),
                                       "-l", (dir() / "logs/wd.txt").string()})
                          .wait();
  EXPECT_EQ(finished.code, 101);
  // The stop's message is opaque in the rendering; its location and the error line show.
  EXPECT_THAT(read_file(dir() / "logs/wd_rCURRENT.txt"), HasSubstr("ERROR [panic_handling]"));
}

std::vector<nlohmann::json> received_events(const https_test_kit::TestServer& sink) {
  std::vector<nlohmann::json> events;
  for (const auto& request : sink.requests()) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/notify/v1");
    events.push_back(nlohmann::json::parse(request.body));
  }
  return events;
}

const nlohmann::json* first_of_kind(const std::vector<nlohmann::json>& events, std::string_view kind,
                                    std::string_view name = {}) {
  for (const auto& event : events) {
    if (event.value("kind", "") != kind) continue;
    const std::string id = event.value("wd.process.id", "");
    if (!name.empty() && (id.size() < name.size() || id.compare(id.size() - name.size(), name.size(), name) != 0)) {
      continue;
    }
    return &event;
  }
  return nullptr;
}

// A whole report-mode run: an idle process that ends by itself, one over the memory
// limit, one burning a core while its file goes stale; the events reach a loopback
// endpoint and the watchdog leaves on idle.
TEST_F(WatchdogBinary, AReportModeRunSupervisesAndReportsEverything) {
  https_test_kit::clear_proxy_environment();
  https_test_kit::TestServer sink;
  https_test_kit::Reply no_content;
  no_content.status = 204;
  sink.set_default(no_content);
  const fs::path monitoring = dir() / "config/Quorent/monitoring";
  fs::create_directories(monitoring);
  const std::string dir_text = monitoring.string();
  auto idle = test_support::TestChild::start({"--announce", dir_text, "--name", "idle.exe", "--lifetime-s", "12"});
  auto hog = test_support::TestChild::start({"--announce", dir_text, "--name", "hog.exe", "--hold-mb", "64"});
  auto burner = test_support::TestChild::start(
      {"--announce", dir_text, "--name", "burner.exe", "--burn", "1", "--touch-ms", "0"});

  const fs::path report = dir() / "report.txt";
  Finished finished = Watchdog(dir(), {"--report-file", report.string(), "--notify-url", sink.url(""), "-c",
                                       "tester", "-m", "team=core", "bad", "--log-level", "debug", "-l",
                                       (dir() / "logs/wd.log").string()})
                          .wait(150s);
  EXPECT_EQ(finished.code, 0) << finished.err;

  const std::string lines = read_file(report);
  for (const char* expected : {"watch idle.exe\n", "watch hog.exe\n", "watch burner.exe\n",
                               "kill burner.exe cpu ", "unwatch idle.exe\n", "unwatch hog.exe\n",
                               "unwatch burner.exe\n"}) {
    EXPECT_THAT(lines, HasSubstr(expected));
  }
  EXPECT_THAT(lines, ::testing::ContainsRegex("kill hog.exe memory [0-9]+\n"));

  const std::vector<nlohmann::json> events = received_events(sink);
  for (const char* kind : {"wd_start", "wd_watch", "wd_kill", "wd_unwatch", "wd_heartbeat", "wd_exitOnIdle"}) {
    const nlohmann::json* event = first_of_kind(events, kind);
    ASSERT_NE(event, nullptr) << kind;
    // The global properties from -c and -m travel with every event sent after start-up.
    if (std::string_view(kind) != "wd_start") {
      EXPECT_EQ(event->value("client", ""), "tester") << kind;
      EXPECT_EQ(event->value("team", ""), "core") << kind;
    }
  }
  const nlohmann::json* memory_kill = first_of_kind(events, "wd_kill", "hog.exe");
  ASSERT_NE(memory_kill, nullptr);
  EXPECT_EQ(memory_kill->value("wd.reason", ""), "memory");
  EXPECT_GT(memory_kill->value("wd.process.memory", 0), 30000);
  EXPECT_EQ(memory_kill->value("wd.process.id", ""), std::to_string(hog.pid()) + "-hog.exe");
  const nlohmann::json* cpu_kill = first_of_kind(events, "wd_kill", "burner.exe");
  ASSERT_NE(cpu_kill, nullptr);
  EXPECT_EQ(cpu_kill->value("wd.reason", ""), "cpu");
  EXPECT_GT(cpu_kill->value("wd.process.cpu", 0.0), 0.3);
  EXPECT_GT(first_of_kind(events, "wd_exitOnIdle")->value("wd.idle.seconds", 0), 15);

  for (test_support::TestChild* killed : {&hog, &burner}) {
    int status = killed->wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
}

class OddThingAtTheFolder : public test_support::TempDirTest, public ::testing::WithParamInterface<std::size_t> {};

// The configuration folder moved away under a running watchdog and something else
// put at its path for two passes: the watchdog lives on, keeps its lock and warns
// once; once the folder is back, a process announced there is supervised and its
// event carries the record saved meanwhile.
TEST_P(OddThingAtTheFolder, EndsNothingAndSupervisionResumesOnceTheFolderIsBack) {
  const testing::OddThing& odd = testing::odd_things()[GetParam()];
  const bool listable = odd.folder_for_root && ::geteuid() == 0;
  https_test_kit::clear_proxy_environment();
  https_test_kit::TestServer sink;
  https_test_kit::Reply no_content;
  no_content.status = 204;
  sink.set_default(no_content);
  const fs::path folder = dir() / "config/Quorent";
  const fs::path away = dir() / "config/Quorent.real";
  const fs::path monitoring = folder / "monitoring";
  const fs::path config = folder / "quorent_config.json";
  fs::create_directories(monitoring);
  // Keeps the run from ending on idle while nothing can be listed.
  auto first = test_support::TestChild::start({"--announce", monitoring.string()});
  Watchdog running(dir(), {"--log_to_stderr", "--log-level", "debug", "--notify-url", sink.url("")},
                   {"GITPOD_REPO_ROOT=test"});
  constexpr std::string_view kPass = "old monitoring files";
  ASSERT_TRUE(eventually([&] { return running.err_so_far().find(kPass) != std::string::npos; }));
  auto record = nlohmann::ordered_json::parse(read_file(config));

  fs::rename(folder, away);
  ASSERT_TRUE(odd.plant(folder));
  const std::size_t before = occurrences(running.err_so_far(), kPass);
  ASSERT_TRUE(eventually([&] { return occurrences(running.err_so_far(), kPass) >= before + 2; }, 60s))
      << running.err_so_far();
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(running.pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  ASSERT_EQ(info.si_pid, 0) << "the watchdog ended:\n" << running.wait(5s).err;
  // Root makes a folder and a lock file in a folder of mode 0, and takes the lock there.
  EXPECT_TRUE(lock_taken(listable ? monitoring / "watchdog.lock" : away / "monitoring/watchdog.lock"))
      << "the lock held is kept";

  fs::remove_all(folder);
  fs::rename(away, folder);
  record["generation"] = 4242;
  {
    const fs::path staged = folder / "staged.json";
    std::ofstream(staged) << record.dump(2);
    fs::rename(staged, config);
  }
  // Past the re-read, which follows the save by about 200 ms.
  std::this_thread::sleep_for(1s);
  auto late = test_support::TestChild::start({"--announce", monitoring.string(), "--name", "QuorentLate.exe"});
  const std::string late_key = std::to_string(late.pid()) + "-QuorentLate.exe";
  const std::string first_key = std::to_string(first.pid()) + "-Quorent.exe";
  const nlohmann::json* watched = nullptr;
  std::vector<nlohmann::json> events;
  // The first process stays watched while the folder cannot be listed; a folder root
  // lists shows it gone, and it is watched again once the folder is back.
  const std::size_t expected_first_watches = listable ? 2 : 1;
  std::size_t first_watches = 0;
  ASSERT_TRUE(eventually(
      [&] {
        events = received_events(sink);
        watched = first_of_kind(events, "wd_watch", late_key);
        first_watches = 0;
        for (const auto& event : events) {
          first_watches += event.value("kind", "") == "wd_watch" && event.value("wd.process.id", "") == first_key;
        }
        return watched != nullptr && first_watches >= expected_first_watches;
      },
      60s))
      << running.err_so_far();
  EXPECT_EQ(watched->value("generation", nlohmann::json()), 4242);
  EXPECT_EQ(first_watches, expected_first_watches);
  EXPECT_TRUE(lock_taken(monitoring / "watchdog.lock"));

  std::ofstream(dir() / "data/Quorent/exit_signal") << "stop";
  Finished finished = running.wait(60s);
  EXPECT_EQ(finished.code, 101) << finished.err;
  const std::size_t expected_warnings = listable ? 0 : 1;
  EXPECT_EQ(occurrences(finished.err, "could not make or list the monitoring directory"), expected_warnings)
      << finished.err;
  EXPECT_EQ(occurrences(finished.err, "could not place the lock"), expected_warnings) << finished.err;
  EXPECT_EQ(occurrences(finished.err, "the monitoring directory " + monitoring.string() + " can be listed again"),
            expected_warnings);
  EXPECT_THAT(finished.err, ::testing::Not(HasSubstr("ERROR] could not take the lock")));
}

INSTANTIATE_TEST_SUITE_P(WatchdogBinary, OddThingAtTheFolder,
                         ::testing::Range<std::size_t>(0, testing::odd_things().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name;
                           for (char c : std::string_view(testing::odd_things()[info.param].name)) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// The body of the case below, in a process of an unused user id, reporting to `url`.
void supervise_through_an_unlistable_folder(const fs::path& root, const std::string& url) {
  const fs::path monitoring = root / "config/Quorent/monitoring";
  const fs::path grow = root / "grow";
  const fs::path report = root / "report.txt";
  fs::create_directories(monitoring);
  const std::string dir_text = monitoring.string();
  auto steady = test_support::TestChild::start({"--announce", dir_text, "--name", "QuorentSteady.exe"});
  auto ending = test_support::TestChild::start({"--announce", dir_text, "--name", "QuorentEnding.exe"});
  auto grower = test_support::TestChild::start(
      {"--announce", dir_text, "--name", "QuorentGrower.exe", "--hold-mb", "64", "--hold-when", grow.string()});
  const auto file_of = [&](const test_support::TestChild& child, const std::string& name) {
    return monitoring / (std::to_string(child.pid()) + "-" + name);
  };
  const std::string ending_key = std::to_string(ending.pid()) + "-QuorentEnding.exe";
  Watchdog running(root, {"--report-file", report.string(), "--notify-url", url, "--log_to_stderr", "--log-level",
                          "debug"});
  const auto report_lines = [&] { return lines_of(read_file(report)); };
  const auto alive = [&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(running.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  };
  ASSERT_TRUE(eventually([&] { return report_lines().size() >= 3; })) << running.err_so_far();

  ASSERT_EQ(::chmod(monitoring.c_str(), 0300), 0);
  std::shared_ptr<void> reopen(nullptr, [&](void*) { ::chmod(monitoring.c_str(), 0700); });
  constexpr std::string_view kWarning = "could not make or list the monitoring directory";
  ASSERT_TRUE(eventually([&] { return running.err_so_far().find(kWarning) != std::string::npos; }))
      << running.err_so_far();
  constexpr std::string_view kPass = "old monitoring files";
  const std::size_t first_unlisted = occurrences(running.err_so_far(), kPass);
  ending.kill_and_wait();
  std::ofstream{grow};
  auto late = test_support::TestChild::start({"--announce", dir_text, "--name", "QuorentLate.exe"});
  // Four passes without a listing (24 s) outlast the idle limit of 15 s.
  ASSERT_TRUE(eventually(
      [&] {
        const auto lines = report_lines();
        return !alive() || (count_of(lines, "unwatch QuorentEnding.exe") == 1 &&
                            count_of(lines, "unwatch QuorentGrower.exe") == 1 &&
                            occurrences(running.err_so_far(), kPass) >= first_unlisted + 3);
      },
      90s))
      << read_file(report);
  ASSERT_TRUE(alive()) << "the watchdog ended:\n" << running.wait(5s).err;
  auto lines = report_lines();
  EXPECT_EQ(count_of(lines, "unwatch QuorentSteady.exe"), 0u) << read_file(report);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("kill QuorentGrower.exe memory "); }),
            1);
  EXPECT_EQ(count_of(lines, "watch QuorentLate.exe"), 0u) << "a newcomer waits for a listing";
  EXPECT_TRUE(fs::exists(file_of(steady, "QuorentSteady.exe")));
  EXPECT_TRUE(fs::exists(file_of(ending, "QuorentEnding.exe"))) << "files wait for a listing";
  int status = grower.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  reopen.reset();
  EXPECT_TRUE(eventually([&] { return count_of(report_lines(), "watch QuorentLate.exe") == 1; }, 60s))
      << read_file(report);
  EXPECT_TRUE(eventually([&] { return !fs::exists(file_of(ending, "QuorentEnding.exe")); }, 60s));
  EXPECT_FALSE(fs::exists(file_of(grower, "QuorentGrower.exe")));
  EXPECT_TRUE(fs::exists(file_of(steady, "QuorentSteady.exe")));

  std::ofstream(root / "data/Quorent/exit_signal") << "stop";
  Finished finished = running.wait(60s);
  EXPECT_EQ(finished.code, 101) << finished.err;
  EXPECT_EQ(occurrences(finished.err, kWarning), 1u) << finished.err;
  EXPECT_EQ(occurrences(finished.err, "the monitoring directory " + dir_text + " can be listed again"), 1u);
  EXPECT_EQ(occurrences(finished.err, "stop watching process " + ending_key), 1u);
  EXPECT_EQ(occurrences(finished.err, "stop watching process "), 2u) << finished.err;
  lines = report_lines();
  for (const char* name : {"QuorentSteady.exe", "QuorentEnding.exe", "QuorentGrower.exe", "QuorentLate.exe"}) {
    EXPECT_EQ(count_of(lines, std::string("watch ") + name), 1u) << name;
  }
}

// The monitoring folder made unlistable for its user (mode 0300: its files can still
// be made, touched and removed) for longer than the idle limit: the watchdog warns
// once and supervises what it knew by pid. The live process keeps its file and its
// watch, one that grows over the limit is killed, one that ends is forgotten once,
// and the watchdog does not leave on idle. Once the folder can be listed, the
// newcomer is watched, the leftovers go without a second report, and one line says
// so. Runs as a user of its own: root lists whatever it likes.
TEST_F(WatchdogBinary, AFolderItsUserCannotListEndsNoSupervision) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user of its own";
  if (auto closed = test_support::closed_to_other_users(dir())) GTEST_SKIP() << *closed << " is closed to other users";
  https_test_kit::clear_proxy_environment();
  const uid_t user = test_support::unused_user_id();
  ASSERT_TRUE(test_support::give_to(dir(), user));
  int url_pipe[2];
  ASSERT_EQ(::pipe2(url_pipe, O_CLOEXEC), 0);
  // Forked before the endpoint starts its threads.
  test_support::Child run([&] {
    ::close(url_pipe[1]);
    std::string url;
    char c = 0;
    while (::read(url_pipe[0], &c, 1) == 1 && c != '\n') url += c;
    if (url.empty() || !test_support::drop_root_for(user)) return 2;
    for (const std::string& program : {test_support::wd_test_child_path(), std::string(QUORENT_WD_BINARY)}) {
      if (::access(program.c_str(), X_OK) != 0) return 2;
    }
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int before = result->total_part_count();
    supervise_through_an_unlistable_folder(dir(), url);
    return result->total_part_count() == before ? 0 : 1;
  });
  ::close(url_pipe[0]);
  https_test_kit::TestServer sink;
  https_test_kit::Reply no_content;
  no_content.status = 204;
  sink.set_default(no_content);
  const std::string url = sink.url("") + "\n";
  ASSERT_EQ(::write(url_pipe[1], url.data(), url.size()), static_cast<ssize_t>(url.size()));
  ::close(url_pipe[1]);
  auto status = run.wait_for(4min);
  ASSERT_TRUE(status.has_value()) << "the case did not end in time";
  if (*status == test_support::exited(2)) GTEST_SKIP() << "no user of its own can run the test programs here";
  EXPECT_EQ(*status, test_support::exited(0));

  std::map<std::string, std::size_t> counts;
  for (const auto& event : received_events(sink)) {
    const std::string kind = event.value("kind", "");
    std::string id = event.value("wd.process.id", "");
    if (kind == "wd_error") id = event.value("wd.reason", "");
    counts[kind + " " + id.substr(id.find('-') + 1)] += 1;
  }
  for (const char* name : {"QuorentSteady.exe", "QuorentEnding.exe", "QuorentGrower.exe", "QuorentLate.exe"}) {
    EXPECT_EQ(counts[std::string("wd_watch ") + name], 1u) << name;
  }
  EXPECT_EQ(counts["wd_unwatch QuorentSteady.exe"], 0u);
  EXPECT_EQ(counts["wd_unwatch QuorentEnding.exe"], 1u);
  EXPECT_EQ(counts["wd_unwatch QuorentGrower.exe"], 1u);
  EXPECT_EQ(counts["wd_error QuorentEnding.exe"], 1u) << "reported when found ended, not again once listed";
  EXPECT_EQ(counts["wd_exitOnIdle "], 0u);
}

TEST_F(WatchdogBinary, AFaultyConfigurationEndsTheStartOnlyWithFailOnFaultyConfig) {
  https_test_kit::clear_proxy_environment();
  https_test_kit::TestServer sink;
  const fs::path config = dir() / "config/Quorent/quorent_config.json";
  const std::string faulty = "{\n  \"num_of_suggestions\": 3,\n}\n";
  fs::create_directories(config.parent_path());
  std::ofstream(config, std::ios::binary) << faulty;
  HeldLock lock(dir() / "config/Quorent/monitoring");
  // A browser must never open from a test: a fake opener comes first on PATH.
  const fs::path bin = dir() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\ntouch '" << (dir() / "browser-opened").string() << "'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string path = "PATH=" + bin.string() + ":/usr/bin:/bin";
  const std::vector<std::string> args{"--log_to_stderr", "--notify-url", sink.url("")};

  Finished stopped = Watchdog(dir(), args, {"FAIL_ON_FAULTY_CONFIG=true", path}).wait();
  EXPECT_EQ(stopped.code, 255);
  EXPECT_THAT(stopped.err, HasSubstr("failed to read config, using default: Serialization error"));
  EXPECT_THAT(stopped.err, ::testing::Not(HasSubstr("another watchdog is already running")));

  for (const char* value : {"True", "1"}) {
    Finished went_on = Watchdog(dir(), args, {std::string("FAIL_ON_FAULTY_CONFIG=") + value, path}).wait();
    EXPECT_EQ(went_on.code, 0) << value;
    EXPECT_THAT(went_on.err, HasSubstr("terminating because another watchdog is already running.")) << value;
  }
  EXPECT_EQ(read_file(config), faulty);

  // A missing file is created, and generation 62 opens no browser.
  fs::remove(config);
  EXPECT_EQ(Watchdog(dir(), args, {"FAIL_ON_FAULTY_CONFIG=true", path}).wait().code, 0);
  EXPECT_THAT(read_file(config), HasSubstr("\"generation\": 62"));
  EXPECT_FALSE(fs::exists(dir() / "browser-opened"));
}

// A user signed in through a valid signed cache: the events that follow the restore
// carry the identity token as a bearer credential to an https endpoint.
TEST_F(WatchdogBinary, EventsCarryTheRestoredUsersIdentityToken) {
  https_test_kit::clear_proxy_environment();
  https_test_kit::TestCa ca;
  https_test_kit::TestServer sink(ca.server_certificate());
  https_test_kit::Reply no_content;
  no_content.status = 204;
  sink.set_default(no_content);
  const fs::path ca_file = dir() / "ca.pem";
  std::ofstream(ca_file) << ca.root().certificate_pem();

  const fs::path config = dir() / "config/Quorent";
  fs::create_directories(config);
  fs::permissions(config, fs::perms::owner_all);
  auth::UserCredentials credentials{auth::IdToken{3600, auth::DateTime::now(), "restored-id-token"}, "refresh",
                                    auth::User{"uid", "ada@example.com", std::nullopt, std::nullopt, true}};
  std::ofstream(config / ".user_cache_v2") << *auth::cache_file_text(credentials, auth::DateTime::now());

  const fs::path report = dir() / "report.txt";
  Finished finished = Watchdog(dir(), {"--report-file", report.string(), "--notify-url", sink.url(""), "--tls_config",
                                       "ca_certs=" + ca_file.string()})
                          .wait(150s);
  EXPECT_EQ(finished.code, 0) << finished.err;

  bool idle_with_token = false;
  for (const auto& request : sink.requests()) {
    if (nlohmann::json::parse(request.body).value("kind", "") != "wd_exitOnIdle") continue;
    EXPECT_EQ(request.header("authorization"), "Bearer restored-id-token");
    idle_with_token = true;
  }
  EXPECT_TRUE(idle_with_token);
  // The restore rewrote the refresh-token file from the cache, privately.
  EXPECT_EQ(read_file(config / ".refresh_token_v2"), "refresh");
  EXPECT_EQ(fs::status(config / ".refresh_token_v2").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// A line of the log file and the position of the first that holds `text`.
std::size_t line_holding(const std::vector<std::string>& lines, std::string_view text) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return lines.size();
}

enum class Json { Text, Unsigned, Integer, Bool, Object, Array, Null };

bool has_form(const nlohmann::ordered_json& value, const std::vector<Json>& forms) {
  for (Json form : forms) {
    switch (form) {
      case Json::Text: if (value.is_string()) return true; break;
      case Json::Unsigned: if (value.is_number_unsigned()) return true; break;
      case Json::Integer: if (value.is_number_integer()) return true; break;
      case Json::Bool: if (value.is_boolean()) return true; break;
      case Json::Object: if (value.is_object()) return true; break;
      case Json::Array: if (value.is_array()) return true; break;
      case Json::Null: if (value.is_null()) return true; break;
    }
  }
  return false;
}

struct Property {
  const char* key;
  std::vector<Json> forms;
};

// The system-information properties, in their order, with their JSON forms.
const std::vector<Property>& basic_properties() {
  using enum Json;
  static const std::vector<Property> properties{
      {"current_version", {Text}},        {"process_id", {Unsigned}},         {"arch", {Text}},
      {"parent_process_id", {Unsigned, Null}}, {"elapsed", {Object}},     {"grandparent_process_id", {Unsigned, Null}},
      {"os", {Text}},                     {"os_version", {Text}},             {"available_processors", {Unsigned}},
      {"total_memory", {Unsigned}},       {"free_memory", {Unsigned}},        {"process_memory", {Unsigned}},
      {"install_uuid", {Text}},           {"hostname", {Text}},               {"is_wsl", {Bool}},
      {"is_debug_mode", {Bool}},          {"experiment_variation", {Text}},   {"experiment", {Text}},
      {"flags_variants", {Array}},        {"rollouts", {Text}},               {"experiment_source", {Text}},
      {"binaryVersion", {Text}},          {"is_vm", {Bool, Null}},            {"cpu_supports_fma", {Bool, Null}},
      {"cpu_supports_avx", {Bool, Null}}, {"cpu_supports_avx2", {Bool, Null}}, {"hypervisor", {Text}},
      {"binary_name", {Text, Null}},      {"is_docker_running", {Bool}},      {"apple_cpu_kind", {Null}},
  };
  return properties;
}

// The configuration properties, in their order, with their JSON forms.
const std::vector<Property>& global_config_properties() {
  using enum Json;
  static const std::vector<Property> properties{
      {"last_heartbeat", {Text}},
      {"days_since_first_heartbeat", {Integer}},
      {"hours_since_first_heartbeat", {Integer}},
      {"seconds_since_installation", {Integer}},
      {"hub_version", {Integer}},
      {"time", {Text}},
      {"snippets_enabled", {Bool}},
      {"line_completions_enabled", {Bool}},
      {"beta_enabled", {Bool}},
      {"local_enabled", {Bool}},
      {"old_cloud_enabled", {Bool}},
      {"cloud_enabled", {Bool}},
      {"preferences_deep_completions_work_mode", {Text}},
      {"generation", {Integer, Null}},
      {"local_model_size", {Text}},
      {"telemetryEnabled", {Bool}},
      {"timeStamp", {Text}},
      {"preferences_numberOfSuggestionsPerPopup", {Integer}},
      {"preferences_extensions_filter_list", {Text, Null}},
      {"preferences_omit_prefix_suggestions", {Bool, Null}},
      {"preferences_deep_cloud", {Text, Null}},
      {"preferences_deep_local", {Text}},
      {"preferences_inline_suggestions_mode", {Bool}},
      {"preferences_hybrid_rendering_mode", {Bool, Null}},
      {"is_alpha", {Bool}},
      {"guuid", {Text, Null}},
      {"has_git_repos", {Bool, Null}},
      {"alternative_guuid", {Object, Null}},
      {"is_config_in_fault_state", {Bool}},
      {"has_cp", {Bool}},
  };
  return properties;
}

// The thirty `properties` stand together in `event`, in their order and forms.
void expect_properties_in_order(const nlohmann::ordered_json& event, const std::vector<Property>& properties,
                                std::string_view kind) {
  std::vector<std::string> keys;
  for (auto it = event.begin(); it != event.end(); ++it) keys.push_back(it.key());
  const auto first = std::find(keys.begin(), keys.end(), properties.front().key);
  ASSERT_NE(first, keys.end()) << kind << ": " << properties.front().key;
  ASSERT_GE(keys.end() - first, static_cast<std::ptrdiff_t>(properties.size())) << kind;
  for (std::size_t i = 0; i < properties.size(); ++i) {
    EXPECT_EQ(first[static_cast<std::ptrdiff_t>(i)], properties[i].key) << kind << " #" << i + 1;
    const auto& value = event[properties[i].key];
    EXPECT_TRUE(has_form(value, properties[i].forms)) << kind << ": " << properties[i].key << " = " << value.dump();
  }
}

// The start-up steps that follow the set-up of logging leave their trace lines in
// order, before the monitor passes; the start event, published before logging
// existed, is the first to reach the endpoint given on the command line. Every
// event sent carries the thirty system-information and thirty configuration
// properties, and the process's first reading of "elapsed" lies within its first
// second.
TEST_F(WatchdogBinary, StartsUpInOrderAndSendsEveryPropertyOfItsEvents) {
  https_test_kit::clear_proxy_environment();
  https_test_kit::TestServer sink;
  https_test_kit::Reply no_content;
  no_content.status = 204;
  sink.set_default(no_content);
  const fs::path config = dir() / "config/Quorent";
  fs::create_directories(config);
  std::ofstream(config / "quorent_config.json") << R"({"deep_completions_work_mode": "Hybrid"})";

  const fs::path report = dir() / "report.txt";
  const fs::path log = dir() / "logs/wd.log";
  Finished finished = Watchdog(dir(), {"--report-file", report.string(), "--notify-url", sink.url(""), "-c", "tester",
                                       "--log-level", "trace", "-l", log.string()})
                          .wait(150s);
  EXPECT_EQ(finished.code, 0) << finished.err;

  std::vector<std::string> lines;
  {
    std::istringstream text(read_file(dir() / "logs/wd_rCURRENT.log"));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
  }
  const char* const steps[] = {
      "============ Quorent process ",           // logging set up
      "] global analytics properties set",       // from -c and -m
      "] process arguments stored",
      "] starting token refresh",
      "] global config loaded",
      "] starting heartbeat loop for watchdog",  // metrics recorder, observer, heartbeat thread
      "] taking watchdog lock ",
      "] current alive processes:",              // the first monitor pass
  };
  std::size_t previous = 0;
  for (const char* step : steps) {
    const std::size_t at = line_holding(lines, step);
    ASSERT_LT(at, lines.size()) << "no line for " << step;
    EXPECT_TRUE(at > previous || step == steps[0]) << step << " at line " << at << ", after line " << previous;
    previous = at;
  }
  // The banner begins with a line break, so its first line holds only the head.
  EXPECT_LE(line_holding(lines, steps[0]), 1u) << "logging starts with the banner";

  std::vector<nlohmann::ordered_json> events;
  for (const auto& request : sink.requests()) events.push_back(nlohmann::ordered_json::parse(request.body));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().value("kind", ""), "wd_start");
  const auto first_elapsed = events.front().value("elapsed", nlohmann::ordered_json::object());
  EXPECT_EQ(first_elapsed["secs"], 0u) << first_elapsed.dump();
  EXPECT_LT(first_elapsed["nanos"].get<std::uint64_t>(), 1'000'000'000u) << first_elapsed.dump();
  std::set<std::string> kinds;
  for (const auto& event : events) {
    const std::string kind = event.value("kind", "");
    kinds.insert(kind);
    expect_properties_in_order(event, basic_properties(), kind);
    EXPECT_EQ(event.value("binary_name", ""), "WD-Quorent") << kind;
    EXPECT_EQ(event.value("process_id", 0u), events.front().value("process_id", 1u)) << kind;
    // The start event may leave before the configuration's observer is registered.
    if (kind == "wd_start") continue;
    expect_properties_in_order(event, global_config_properties(), kind);
    EXPECT_EQ(event.value("preferences_deep_completions_work_mode", ""), "Hybrid") << kind;
  }
  for (const char* kind : {"wd_start", "wd_heartbeat", "wd_exitOnIdle"}) EXPECT_TRUE(kinds.count(kind)) << kind;
}

}  // namespace
}  // namespace quorent::watchdog_server
