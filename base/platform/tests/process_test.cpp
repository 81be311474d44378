#include "platform/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system_facts.h"
#include "test_support/wd_test_child.h"

namespace quorent::platform {
namespace {

using namespace std::chrono_literals;

std::string stat_line(const std::string& comm, char state) {
  // Fields 3 to 22 after the command name; 14 and 15 are 1200 and 34, 22 is 56789.
  return "4242 (" + comm + ") " + state + " 1 2 3 4 5 6 7 8 9 10 1200 34 0 0 20 0 1 0 56789 1000 20 18446744073709551615\n";
}

TEST(ProcStat, FieldsCountFromTheLastParenthesis) {
  for (std::string comm : {"wd", "a) (b", "x y ) 9 Z", ")"}) {
    auto stat = parse_proc_stat(stat_line(comm, 'S'));
    ASSERT_TRUE(stat.has_value()) << comm;
    EXPECT_EQ(stat->state, 'S') << comm;
    EXPECT_EQ(stat->parent_pid, 1) << comm;
    EXPECT_EQ(stat->utime_ticks, 1200u) << comm;
    EXPECT_EQ(stat->stime_ticks, 34u) << comm;
    EXPECT_EQ(stat->start_ticks, 56789u) << comm;
  }
  EXPECT_FALSE(parse_proc_stat("4242 (wd) S 1 2 3").has_value());
  EXPECT_FALSE(parse_proc_stat("no parenthesis").has_value());
  std::string bad = stat_line("wd", 'S');
  bad.replace(bad.find("1200"), 4, "12x0");
  EXPECT_FALSE(parse_proc_stat(bad).has_value());
}

TEST(ProcStat, EndedStates) {
  for (char state : {'R', 'S', 'D', 'T', 't', 'I'}) EXPECT_FALSE(has_ended(*parse_proc_stat(stat_line("p", state))));
  for (char state : {'Z', 'X', 'x'}) EXPECT_TRUE(has_ended(*parse_proc_stat(stat_line("p", state))));
}

TEST(ProcStatus, UidsAndPrivateMemory) {
  const std::string text =
      "Name:\twd\nUid:\t1000\t1001\t1000\t1000\nGid:\t1\t1\t1\t1\n"
      "VmRSS:\t   9000 kB\nRssAnon:\t    4000 kB\nRssFile:\t 5000 kB\nVmSwap:\t      10 kB\n";
  auto status = parse_proc_status(text);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->real_uid, 1000u);
  EXPECT_EQ(status->effective_uid, 1001u);
  EXPECT_EQ(status->private_bytes, 4010u * 1024);

  // Kernel threads have no memory lines.
  auto kernel_thread = parse_proc_status("Name:\tkworker\nUid:\t0\t0\t0\t0\n");
  ASSERT_TRUE(kernel_thread.has_value());
  EXPECT_EQ(kernel_thread->private_bytes, 0u);
  EXPECT_FALSE(parse_proc_status("Name:\twd\nRssAnon:\t1 kB\n").has_value());
}

TEST(ProcessHandle, KillsThroughThePidfd) {
  auto child = test_support::TestChild::start({});
  auto handle = ProcessHandle::open(child.pid());
  ASSERT_TRUE(handle.has_value());
  EXPECT_TRUE(handle->exists());
  auto stat = read_proc_stat(child.pid());
  ASSERT_TRUE(stat.has_value());
  EXPECT_FALSE(has_ended(*stat));
  auto started = process_start_time(*stat);
  EXPECT_LE(started, std::chrono::system_clock::now() + 1s);
  EXPECT_GE(started, std::chrono::system_clock::now() - 120s);

  EXPECT_FALSE(handle->kill());
  int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // Reaped: the handle still names that process, which no longer exists.
  EXPECT_FALSE(handle->exists());
  EXPECT_TRUE(handle->kill());
}

TEST(ProcessSampler, ForgetsAProcessThatEnded) {
  auto child = test_support::TestChild::start({"--hold-mb", "8"});
  ProcessSampler sampler(child.pid());
  ASSERT_TRUE(sampler.refresh());
  ASSERT_TRUE(sampler.sample().has_value());
  EXPECT_EQ(sampler.sample()->cpu_percent, 0.0f);
  EXPECT_GE(sampler.sample()->private_bytes, 8u * 1024 * 1024);
  child.kill_and_wait();
  EXPECT_FALSE(sampler.refresh());
  EXPECT_FALSE(sampler.sample().has_value());
}

// A process lives while any of its threads does: one whose main thread has ended
// (the kernel then shows the leader as a zombie) is alive with the memory and the
// processor time of its running threads, and a kill ends it whole. Only a zombie
// with no thread left has ended.
TEST(ProcessLiveness, AProcessEndsWithItsLastThreadNotItsMainOne) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool zombie_child;  // the case is the helper's unreaped child, not the helper
    bool alive;
    bool busy;  // holds 64 MiB and burns a core
  };
  const Case cases[] = {
      {"running", {"--hold-mb", "64", "--burn", "1"}, false, true, true},
      {"main thread ended", {"--end-main", "--hold-mb", "64", "--burn", "1"}, false, true, true},
      {"main thread ended, quiet", {"--end-main"}, false, true, false},
      {"every thread ended", {"--spawn-zombie"}, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto child = test_support::TestChild::start(c.args);
    const pid_t pid = c.zombie_child ? child.zombie_pid().value_or(0) : child.pid();
    ASSERT_GT(pid, 0);

    auto stat = read_proc_stat(pid);
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(has_ended(*stat), !c.alive);
    auto snapshot = read_proc_snapshot(pid);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(has_ended(snapshot->stat), !c.alive);
    EXPECT_EQ(snapshot->status.real_uid, ::getuid());

    ProcessSampler sampler(pid);
    ASSERT_EQ(sampler.refresh(), c.alive);
    if (c.alive) {
      EXPECT_GE(sampler.sample()->private_bytes, c.busy ? 64u * 1024 * 1024 : 1u);
      // Processor time of every thread: the burner's, which is not the leader.
      if (c.busy) {
        bool busy_seen = false;
        for (auto until = std::chrono::steady_clock::now() + 60s; !busy_seen && std::chrono::steady_clock::now() < until;) {
          std::this_thread::sleep_for(500ms);
          ASSERT_TRUE(sampler.refresh());
          busy_seen = sampler.sample()->cpu_percent * static_cast<float>(logical_processor_count()) >= 10.0f;
        }
        EXPECT_TRUE(busy_seen);
      }

      auto handle = ProcessHandle::open(pid);
      ASSERT_TRUE(handle.has_value());
      EXPECT_FALSE(handle->kill());
      int status = child.wait();
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), SIGKILL);
    }
  }
}

}  // namespace
}  // namespace quorent::platform
