#include "test_support/fresh_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_support/process_state.h"
#include "test_support/temp_env.h"
#include "test_support/text.h"

extern char** environ;

namespace quorent::test_support {
namespace {
namespace fs = std::filesystem;

// ---- Cases that fail on purpose ---------------------------------------------------
//
// Run only by the tests further down, each in a program of its own started from this
// one (disabled, and left out of CTest's list), which then judge the program's report.
// The folder they leave their traces in comes through the environment.

constexpr const char* kFolderVariable = "QUORENT_FRESH_CASES_FOLDER";

fs::path traces() {
  const char* folder = std::getenv(kFolderVariable);
  return folder != nullptr ? fs::path(folder) : fs::temp_directory_path();
}

void leave_trace(const std::string& name, const std::string& line = "") {
  std::ofstream(traces() / name, std::ios::app) << line << "\n";
}

int forty_one() { return 41; }

// The one expectation every failing case fails before its end.
constexpr int kExpectationLine = __LINE__ + 2;
void fail_an_expectation_before(std::string_view end) {
  EXPECT_EQ(forty_one(), 42) << "an expectation before " << end << "\nand its second line";
}

TEST(FreshProcessCases, DISABLED_FailsThenAborts) {
  in_fresh_process([] {
    fail_an_expectation_before("an abort");
    std::abort();
  });
}

TEST(FreshProcessCases, DISABLED_FailsThenCrashes) {
  in_fresh_process([] {
    fail_an_expectation_before("a crash");
    std::raise(SIGSEGV);
  });
}

TEST(FreshProcessCases, DISABLED_FailsThenLeaves) {
  in_fresh_process([] {
    fail_an_expectation_before("an _exit");
    ::_exit(3);
  });
}

TEST(FreshProcessCases, DISABLED_FailsThenThrowsFromAThread) {
  in_fresh_process([] {
    fail_an_expectation_before("an exception on another thread");
    std::thread([] { throw std::runtime_error("nobody catches this"); }).join();
  });
}

TEST(FreshProcessCases, DISABLED_FailsThenThrowsFromTheBody) {
  in_fresh_process([] {
    fail_an_expectation_before("an exception out of the body");
    throw std::runtime_error("thrown out of the body");
  });
}

// Each thread's message is larger than what one write to a pipe keeps whole.
std::string long_message(int thread) {
  return "thread " + std::to_string(thread) + " begins\n" + std::string(20000, static_cast<char>('a' + thread)) +
         "\nthread " + std::to_string(thread) + " ends";
}
constexpr int kFailingThreads = 6;

TEST(FreshProcessCases, DISABLED_FailsOnManyThreadsThenAborts) {
  in_fresh_process([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kFailingThreads; ++t) {
      threads.emplace_back([t] {
        for (int round = 0; round < 3; ++round) ADD_FAILURE() << long_message(t);
      });
    }
    for (auto& thread : threads) thread.join();
    std::abort();
  });
}

TEST(FreshProcessCases, DISABLED_FailsThenHangs) {
  in_fresh_process([] {
    leave_trace("copy.pid", std::to_string(::getpid()));
    fail_an_expectation_before("a hang");
    for (;;) ::pause();
  });
}

// The body runs in the folder the program started in, from wherever the test went.
TEST(FreshProcessCases, DISABLED_Passes) {
  in_fresh_process([] { leave_trace("runs", "first"); });
}

TEST(FreshProcessCases, DISABLED_PassesToo) {
  fs::create_directories("moved");
  ScopedCurrentDirectory moved("moved");
  in_fresh_process([] {
    EXPECT_EQ(fs::current_path(), traces() / "moved");
    leave_trace("runs", "second");
  });
}

class FreshProcessCaseFixture : public ::testing::Test {
 protected:
  void TearDown() override { leave_trace("teardown"); }
};

class SetUpFails : public FreshProcessCaseFixture {
 public:
  static constexpr int kAssertionLine = __LINE__ + 3;

 protected:
  void SetUp() override { ASSERT_EQ(forty_one(), 42) << "the fixture's SetUp asserted"; }
};

FRESH_PROCESS_TEST_F(SetUpFails, DISABLED_BodyIsLeftOut) {
  leave_trace("body");
  ADD_FAILURE() << "the body ran";
}

class SetUpSkips : public FreshProcessCaseFixture {
 protected:
  void SetUp() override { GTEST_SKIP() << "the fixture's SetUp skipped"; }
};

FRESH_PROCESS_TEST_F(SetUpSkips, DISABLED_BodyIsLeftOut) {
  leave_trace("body");
  ADD_FAILURE() << "the body ran";
}

// ---- Running them -----------------------------------------------------------------

struct Outcome {
  std::string report;  // standard output and standard error
  int status = -1;
  bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// This program, started in `folder` for the cases `filter` names, with Google Test's
// own variables left out of its environment and `variables` added. Its report is read
// until it and the copies it started are gone, or until `until` stands in it (then the
// program is killed, and the rest read); within a minute.
Outcome run_cases(const fs::path& folder, const std::string& filter, std::initializer_list<std::string> arguments = {},
              std::initializer_list<std::string> variables = {}, const std::string& until = "") {
  std::vector<std::string> argv_texts = {"/proc/self/exe", "--gtest_filter=" + filter,
                                         "--gtest_also_run_disabled_tests"};
  argv_texts.insert(argv_texts.end(), arguments);
  std::vector<std::string> env_texts;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("GTEST_")) env_texts.emplace_back(*entry);
  }
  env_texts.push_back(std::string(kFolderVariable) + "=" + folder.string());
  env_texts.insert(env_texts.end(), variables);
  std::vector<char*> argv;
  std::vector<char*> envp;
  for (auto& text : argv_texts) argv.push_back(text.data());
  for (auto& text : env_texts) envp.push_back(text.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  Outcome run;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return run;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    if (::chdir(folder.c_str()) == 0) ::execve("/proc/self/exe", argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  bool killed = false;
  bool ended = false;
  while (std::chrono::steady_clock::now() < give_up) {
    if (!killed && !until.empty() && run.report.find(until) != std::string::npos) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    pollfd ready{out[0], POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    run.report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  EXPECT_TRUE(ended) << "the cases' program or its copy still ran after a minute:\n" << run.report;
  if (!ended) ::kill(pid, SIGKILL);
  while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

std::string location(int line) { return std::string(__FILE__) + ":" + std::to_string(line) + ": Failure"; }

std::string expectation_before(std::string_view end) {
  return location(kExpectationLine) + "\nExpected equality of these values:\n  forty_one()\n    Which is: 41\n  42\n" +
         "an expectation before " + std::string(end) + "\nand its second line\n";
}

// Whatever ends the copy after a failed expectation, the report shows the expectation
// where it stands in the source, with its whole message, then how the copy ended.
TEST(FreshProcess, EachFailureReachesTheReportWhateverEndsTheCopy) {
  struct Case {
    const char* name;
    const char* end;
    std::vector<std::string> also_reported;
  };
  const Case cases[] = {
      {"FailsThenAborts", "an abort", {"ended with signal 6", "before the body returned"}},
      {"FailsThenCrashes", "a crash", {"ended with ", "before the body returned"}},
      {"FailsThenLeaves", "an _exit", {"ended with exit code 3 before the body returned"}},
      {"FailsThenThrowsFromAThread",
       "an exception on another thread",
       {"ended with signal 6 (Aborted) before the body returned; its output:", "nobody catches this"}},
      {"FailsThenThrowsFromTheBody",
       "an exception out of the body",
       {"unknown file: Failure\nC++ exception with description \"thrown out of the body\" left the body"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    const Outcome run = run_cases(folder.path(), std::string("FreshProcessCases.DISABLED_") + c.name);
    EXPECT_TRUE(run.exited(1)) << run.report;
    EXPECT_EQ(occurrences(run.report, expectation_before(c.end)), 1u) << run.report;
    for (const auto& part : c.also_reported) {
      EXPECT_NE(run.report.find(part), std::string::npos) << part << "\n" << run.report;
    }
    EXPECT_NE(run.report.find("[  FAILED  ] FreshProcessCases.DISABLED_" + std::string(c.name)), std::string::npos)
        << run.report;
  }
}

// Failures sent at once from several threads, each too long for one write to a pipe
// to keep whole, each reach the report once and whole.
TEST(FreshProcess, FailuresFromManyThreadsArriveWhole) {
  TempDir folder;
  const Outcome run = run_cases(folder.path(), "FreshProcessCases.DISABLED_FailsOnManyThreadsThenAborts");
  EXPECT_TRUE(run.exited(1));
  for (int t = 0; t < kFailingThreads; ++t) {
    EXPECT_EQ(occurrences(run.report, ": Failure\nFailed\n" + long_message(t) + "\n"), 3u) << "thread " << t;
  }
  EXPECT_NE(run.report.find("ended with signal 6"), std::string::npos);
}

// Whether the process `pid` has ended (reaped, or a zombie nobody reaps), within a
// minute.
bool ends(pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < give_up) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto state = stat.rfind(") ");
    if (stat.empty() || (state != std::string::npos && stat.compare(state, 3, ") Z") == 0)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A run stopped at its time limit while the copy hangs has already shown the failure
// before the hang, and the copy goes with it.
TEST(FreshProcess, AFailureBeforeAHangIsShownAndTheCopyGoesWithTheRun) {
  TempDir folder;
  const Outcome run =
      run_cases(folder.path(), "FreshProcessCases.DISABLED_FailsThenHangs", {}, {}, expectation_before("a hang"));
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << run.report;
  EXPECT_EQ(occurrences(run.report, expectation_before("a hang")), 1u) << run.report;
  const std::string copy = read_file(folder.path() / "copy.pid");
  ASSERT_FALSE(copy.empty());
  EXPECT_TRUE(ends(std::stoi(copy)));
}

// A fatal failure in SetUp leaves the body out and is reported where it stands; a skip
// there skips the test. TearDown runs in both.
TEST(FreshProcess, AFatalFailureOrASkipInSetUpLeavesTheBodyOut) {
  {
    TempDir folder;
    const Outcome run = run_cases(folder.path(), "SetUpFails.DISABLED_BodyIsLeftOut");
    EXPECT_TRUE(run.exited(1)) << run.report;
    EXPECT_EQ(occurrences(run.report, location(SetUpFails::kAssertionLine) + "\nExpected equality of these values:\n"),
              1u)
        << run.report;
    EXPECT_EQ(occurrences(run.report, "the fixture's SetUp asserted"), 1u) << run.report;
    EXPECT_EQ(run.report.find("the body ran"), std::string::npos) << run.report;
    EXPECT_FALSE(fs::exists(folder.path() / "body"));
    EXPECT_TRUE(fs::exists(folder.path() / "teardown"));
  }
  {
    TempDir folder;
    const Outcome run = run_cases(folder.path(), "SetUpSkips.DISABLED_BodyIsLeftOut");
    EXPECT_TRUE(run.exited(0)) << run.report;
    EXPECT_NE(run.report.find("the fixture's SetUp skipped"), std::string::npos) << run.report;
    EXPECT_NE(run.report.find("[  SKIPPED ] SetUpSkips.DISABLED_BodyIsLeftOut"), std::string::npos) << run.report;
    EXPECT_EQ(run.report.find("the body ran"), std::string::npos) << run.report;
    EXPECT_FALSE(fs::exists(folder.path() / "body"));
    EXPECT_TRUE(fs::exists(folder.path() / "teardown"));
  }
}

// Whatever the run was asked for (repeats, shuffling, a result file, a shard of a
// larger run), the copy runs its one test once, and from the folder the program
// started in.
TEST(FreshProcess, TheCopyRunsItsTestOnceWhateverTheRunWasAskedFor) {
  TempDir folder;
  const std::string result_file = (folder.path() / "run.xml").string();
  const std::string shard_file = (folder.path() / "shard").string();
  const Outcome run = run_cases(folder.path(), "FreshProcessCases.DISABLED_Passes*",
                                {"--gtest_repeat=3", "--gtest_shuffle", "--gtest_output=xml:" + result_file},
                                {"GTEST_TOTAL_SHARDS=2", "GTEST_SHARD_INDEX=1", "GTEST_SHARD_STATUS_FILE=" + shard_file});
  EXPECT_TRUE(run.exited(0)) << run.report;
  EXPECT_EQ(read_file(folder.path() / "runs"), "second\nsecond\nsecond\n") << run.report;
  const std::string results = read_file(folder.path() / "run.xml");
  EXPECT_NE(results.find("tests=\"1\" failures=\"0\""), std::string::npos) << results;
}

}  // namespace
}  // namespace quorent::test_support
