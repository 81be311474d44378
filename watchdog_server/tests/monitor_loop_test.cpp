#include "watchdog_server/monitor_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "analytics/analytics_metrics.h"
#include "application/application.h"
#include "application/fatal_stop.h"
#include "application/thread.h"
#include "locking/file_lock.h"
#include "test_support/child_process.h"
#include "test_support/log_capture.h"
#include "test_support/other_user.h"
#include "test_support/process_state.h"
#include "test_support/small_fs.h"
#include "test_support/temp_env.h"
#include "test_support/wd_test_child.h"
#include "pass_lock.h"
#include "test_util.h"

namespace quorent::watchdog_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using analytics_event::JsonMap;
using test_support::LogCapture;
using test_support::TempDir;
using test_support::TestChild;
using test_support::read_file;

constexpr std::string_view kTarget = "watchdog_server::monitor_loop";
// Generous: the suites run in parallel under sanitizers.
constexpr auto kDeadline = 60s;

std::vector<std::string> kinds(const std::vector<AnalyticsEvent>& events) {
  std::vector<std::string> result;
  for (const auto& event : events) result.push_back(event.kind);
  return result;
}

std::vector<std::string> keys_of(const AnalyticsEvent& event) {
  std::vector<std::string> result;
  for (const auto& [key, value] : event.properties.items()) result.push_back(key);
  return result;
}

std::string key_of(const TestChild& child, std::string_view name) {
  return fmt::format("{}-{}", child.pid(), name);
}

// The recorder is process-wide and installed once; each read drains what the passes
// recorded since the last one.
JsonMap drain_metrics() {
  static const bool installed = [] {
    analytics::install_metrics_recorder(*METRICS_REGISTRY());
    return true;
  }();
  (void)installed;
  JsonMap properties = JsonMap::object();
  analytics::MetricsPoller(METRICS_REGISTRY(), analytics::MetricsFilter::all()).metrics_properties(properties);
  return properties;
}

// A monotonic clock that moves only when told.
class ManualClock {
 public:
  MonotonicClock clock() const {
    return [now = now_] { return *now; };
  }
  void advance(std::chrono::seconds by) { *now_ += by; }

 private:
  std::shared_ptr<std::chrono::steady_clock::time_point> now_ =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
};

// Passes over children announced in a temporary monitoring directory; the events are
// recorded instead of sent, and the kills too when asked.
class Supervision {
 public:
  explicit Supervision(MonitorSettings settings, MonotonicClock clock = steady_clock_now())
      : state(settings, std::move(clock)) {
    state.monitoring_dir = [dir = monitoring.path()] { return dir; };
    state.system.publish = [this](AnalyticsEvent event) { events_.push_back(std::move(event)); };
  }
  Supervision(const Supervision&) = delete;
  Supervision& operator=(const Supervision&) = delete;

  // Report mode as the entry sets it up, keeping the settings chosen here.
  void start_report() {
    auto settings = state.settings;
    start_e2e_report(state, report_path());
    state.settings = settings;
  }
  void record_kills() {
    state.system.signal_kill = [this](const platform::ProcessHandle& process) { signalled.push_back(process.pid()); };
  }

  TestChild start(std::vector<std::string> args) {
    args.push_back("--announce");
    args.push_back(monitoring.path().string());
    return TestChild::start(args);
  }

  // A pass `spacing` after the previous one, so that every processor sample covers an
  // interval. Returns the events it published.
  std::vector<AnalyticsEvent> pass() {
    if (last_pass_) std::this_thread::sleep_until(*last_pass_ + spacing);
    last_pass_ = std::chrono::steady_clock::now();
    events_.clear();
    monitor_pass(state);
    return std::exchange(events_, {});
  }

  // Processor cores of a looked-up child as its last look-up measured them.
  float cores_of(pid_t pid) const {
    auto found = state.system.process_tables.find(static_cast<std::uint32_t>(pid));
    if (found == state.system.process_tables.end() || !found->second.sampler.sample()) return 0;
    return found->second.sampler.sample()->cpu_percent / 100.0f * static_cast<float>(*state.system.cpu_multiplier);
  }
  std::uint64_t memory_of(pid_t pid) const {
    return state.system.process_tables.at(static_cast<std::uint32_t>(pid)).sampler.sample()->private_bytes / 1000;
  }

  fs::path report_path() const { return reports.path() / "report.txt"; }
  std::string report() const { return read_file(report_path()); }

  TempDir monitoring;
  TempDir reports;
  MonitorState state;
  std::vector<pid_t> signalled;
  // Passes that need no processor figure may follow one another at once.
  std::chrono::milliseconds spacing = 1s;

 private:
  std::vector<AnalyticsEvent> events_;
  std::optional<std::chrono::steady_clock::time_point> last_pass_;
};

TEST(MonitorPass, MemoryHogIsKilledInItsFirstPassAndForgottenInTheNext) {
  LogCapture::install();
  Supervision s(MonitorSettings::e2e());
  s.start_report();
  drain_metrics();
  auto hog = s.start({"--hold-mb", "64", "--name", "QuorentHog.exe"});
  auto key = key_of(hog, "QuorentHog.exe");
  auto file = s.monitoring.path() / key;
  LogCapture::install().clear();

  auto first = s.pass();
  ASSERT_EQ(kinds(first), (std::vector<std::string>{"wd_watch", "wd_kill"}));
  EXPECT_EQ(keys_of(first[0]), (std::vector<std::string>{"wd.process.id", "wd.process.cpu", "wd.process.memory"}));
  auto memory = first[0].properties["wd.process.memory"].get<std::uint64_t>();
  EXPECT_GT(memory, 64u * 1024 * 1024 / 1000);
  // A first look-up has no interval to measure processor use over.
  EXPECT_EQ(first[0].properties, (JsonMap{{"wd.process.id", key}, {"wd.process.cpu", 0.0}, {"wd.process.memory", memory}}));
  EXPECT_EQ(first[1].properties,
            (JsonMap{{"wd.reason", "memory"}, {"wd.process.id", key}, {"wd.process.cpu", 0.0}, {"wd.process.memory", memory}}));
  EXPECT_EQ(s.report(), fmt::format("watch QuorentHog.exe\nkill QuorentHog.exe memory {}\n", memory));
  EXPECT_TRUE(LogCapture::install().contains(log::Level::Info, kTarget, "watching new process " + key));
  EXPECT_TRUE(LogCapture::install().contains(log::Level::Info, kTarget,
                                      fmt::format("killing process {} because memory exceeded: {}", key, memory)));
  int status = hog.wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  auto metrics = drain_metrics();
  EXPECT_EQ(metrics["wd.agg.proc_amount.total"], 1u);
  EXPECT_EQ(metrics["wd.agg.cpu.total"], 0u);
  EXPECT_EQ(metrics["wd.agg.mem.total"], memory);
  EXPECT_TRUE(fs::exists(file)) << "a process killed in this pass still counted as alive for its clean-up";

  auto second = s.pass();
  ASSERT_EQ(kinds(second), (std::vector<std::string>{"wd_error", "wd_unwatch"}));
  EXPECT_EQ(second[1].properties, (JsonMap{{"wd.process.id", key}}));
  EXPECT_EQ(s.report(), fmt::format("watch QuorentHog.exe\nkill QuorentHog.exe memory {}\nunwatch QuorentHog.exe\n", memory));
  EXPECT_TRUE(LogCapture::install().contains(log::Level::Info, kTarget, "stop watching process " + key));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(s.state.moving_averages.empty());
  EXPECT_EQ(s.state.watched_files.size(), 0u);
  metrics = drain_metrics();
  EXPECT_EQ(metrics["wd.agg.proc_amount.total"], 0u);
  EXPECT_EQ(metrics["wd.agg.mem.count"], 1u) << "the aggregates are recorded in every pass, also when 0";
}

// Supervision does not depend on the disk: with the monitoring directory full, read-only
// or closed, a memory hog is still killed in its first pass and forgotten in the next,
// although its file can then not be removed. On a full disk the hog announces itself
// after the disk filled up (an empty file still fits); otherwise before.
TEST(MonitorPass, AMemoryHogIsKilledWhateverTheDiskRefuses) {
  if (!test_support::small_fs_available()) GTEST_SKIP() << "no private mounts on this machine";
  for (const auto& fault : test_support::kDiskFaults) {
    SCOPED_TRACE(fault.name);
    EXPECT_EQ(test_support::run_in_child([&] {
                LogCapture::install();
                Supervision s(MonitorSettings::e2e());
                const fs::path disk = s.monitoring.path();
                if (!test_support::mount_small_fs(disk)) return 2;
                const bool full = fault.fault == test_support::DiskFault::NoSpace;
                std::optional<TestChild> hog;
                if (!full) hog.emplace(s.start({"--hold-mb", "64", "--name", "QuorentHog.exe"}));
                if (!test_support::apply_disk_fault(disk, fault.fault)) return 3;
                if (full) hog.emplace(s.start({"--hold-mb", "64", "--name", "QuorentHog.exe"}));
                if (kinds(s.pass()) != std::vector<std::string>{"wd_watch", "wd_kill"}) return 4;
                const int status = hog->wait();
                if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) return 5;
                auto second = s.pass();
                if (second.empty() || kinds(second).back() != "wd_unwatch") return 6;
                if (!s.state.moving_averages.empty() || s.state.watched_files.size() != 0) return 7;
                return 0;
              }),
              test_support::exited(0));
  }
}

TEST(MonitorPass, ProcessorBurnerIsKilledOnlyOnceItsFileIsStale) {
  Supervision s(MonitorSettings::e2e());
  s.start_report();
  auto stale = s.start({"--burn", "1", "--touch-ms", "0", "--name", "QuorentStale.exe"});
  auto fresh = s.start({"--burn", "1", "--touch-ms", "200", "--name", "QuorentFresh.exe"});
  const float threshold = s.state.settings.cpu_threshold;

  // Both burn a core. Stop once the stale one is killed and the fresh one has been
  // seen over the threshold in a pass that left it alone.
  std::optional<AnalyticsEvent> kill;
  bool fresh_was_busy = false;
  for (auto until = std::chrono::steady_clock::now() + kDeadline;
       (!kill || !fresh_was_busy) && std::chrono::steady_clock::now() < until;) {
    for (auto& event : s.pass()) {
      if (event.kind != "wd_kill") continue;
      ASSERT_EQ(event.properties["wd.process.id"], key_of(stale, "QuorentStale.exe"))
          << "a process that touches its file is healthy";
      ASSERT_FALSE(kill.has_value()) << "killed twice";
      kill = std::move(event);
    }
    fresh_was_busy = fresh_was_busy || s.cores_of(fresh.pid()) > threshold;
  }
  ASSERT_TRUE(kill.has_value());
  ASSERT_TRUE(fresh_was_busy);

  EXPECT_EQ(keys_of(*kill), (std::vector<std::string>{"wd.reason", "wd.process.last_seen", "wd.process.id",
                                                       "wd.process.cpu", "wd.process.memory"}));
  EXPECT_EQ(kill->properties["wd.reason"], "cpu");
  EXPECT_GE(std::stoll(kill->properties["wd.process.last_seen"].get<std::string>()), 2);
  double sent = kill->properties["wd.process.cpu"].get<double>();
  auto average = static_cast<float>(sent);
  EXPECT_EQ(static_cast<double>(average), sent) << "the average travels as a widened float";
  EXPECT_GT(average, threshold);
  EXPECT_LT(average, 1.5f);
  auto kill_line = fmt::format("kill QuorentStale.exe cpu {}\n", float_text(average));
  auto report = s.report();
  EXPECT_NE(report.find(kill_line), std::string::npos) << report;
  EXPECT_LT(report.find("watch QuorentStale.exe\n"), report.find(kill_line)) << report;

  int status = stale.wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_TRUE(process_is_alive(static_cast<std::uint32_t>(fresh.pid())));
}

// A process whose main thread has ended runs on in its other threads while the
// kernel shows its leader as a zombie. It is watched, killed over a limit like any
// other, and its file is kept while it runs.
TEST(MonitorPass, AProcessWhoseMainThreadEndedIsSupervisedLikeAnyOther) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> kill_reason;
  };
  const Case cases[] = {
      {"holding 64 MiB", {"--hold-mb", "64"}, "memory"},
      {"burning a core, file stale", {"--burn", "1", "--touch-ms", "0"}, "cpu"},
      {"quiet, file fresh", {}, std::nullopt},
  };
  // A failed check ends its own case only.
  auto run = [](const Case& c) {
    Supervision s(MonitorSettings::e2e());
    s.start_report();
    auto args = c.args;
    args.insert(args.end(), {"--end-main", "--name", "QuorentHeadless.exe"});
    auto child = s.start(args);
    auto key = key_of(child, "QuorentHeadless.exe");
    auto file = s.monitoring.path() / key;

    auto first = s.pass();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].kind, "wd_watch");
    std::optional<AnalyticsEvent> kill;
    for (auto until = std::chrono::steady_clock::now() + kDeadline;; first.clear()) {
      auto events = first.empty() ? s.pass() : first;
      for (auto& event : events) {
        ASSERT_TRUE(event.kind == "wd_watch" || event.kind == "wd_kill") << event.kind;
        if (event.kind == "wd_kill") kill = std::move(event);
      }
      EXPECT_TRUE(fs::exists(file)) << "a running process keeps its file";
      if (kill || !c.kill_reason || std::chrono::steady_clock::now() >= until) break;
    }
    if (!c.kill_reason) {
      for (int i = 0; i < 2; ++i) EXPECT_TRUE(s.pass().empty());
      EXPECT_TRUE(fs::exists(file));
      EXPECT_EQ(s.report(), "watch QuorentHeadless.exe\n");
      return;
    }
    ASSERT_TRUE(kill.has_value());
    EXPECT_EQ(kill->properties["wd.reason"], *c.kill_reason);
    EXPECT_EQ(kill->properties["wd.process.id"], key);
    const auto memory = kill->properties["wd.process.memory"].get<std::uint64_t>();
    if (*c.kill_reason == "memory") EXPECT_GE(memory, 64u * 1024 * 1024 / 1000);
    else EXPECT_GT(kill->properties["wd.process.cpu"].get<double>(), s.state.settings.cpu_threshold);
    // The kill reaches every thread: the process ends, not only its leader.
    int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    auto last = s.pass();
    EXPECT_EQ(kinds(last), (std::vector<std::string>{"wd_error", "wd_unwatch"}));
    EXPECT_FALSE(fs::exists(file));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run(c);
  }
}

TEST(MonitorPass, MemoryAtTheLimitIsKeptOneUnitMoreIsKilled) {
  Supervision s(MonitorSettings::e2e());
  s.record_kills();
  s.state.settings.memory_limit = std::numeric_limits<std::uint64_t>::max();
  auto child = s.start({"--hold-mb", "8"});
  ASSERT_EQ(kinds(s.pass()), std::vector<std::string>{"wd_watch"});
  auto figure = s.memory_of(child.pid());

  struct Case {
    const char* what;
    std::uint64_t below_figure;  // the limit is the figure minus this
    bool killed;
  };
  const Case cases[] = {{"at the limit", 0, false}, {"one unit over", 1, true}};
  for (const auto& c : cases) {
    // An idle child's figure hardly moves; a pass that saw another figure than the
    // one its limit came from proves nothing, so it is repeated.
    bool decided = false;
    for (auto until = std::chrono::steady_clock::now() + kDeadline; !decided && std::chrono::steady_clock::now() < until;) {
      s.state.settings.memory_limit = figure - c.below_figure;
      s.signalled.clear();
      auto events = s.pass();
      auto seen = std::exchange(figure, s.memory_of(child.pid()));
      if (seen != figure) continue;
      decided = true;
      if (c.killed) {
        ASSERT_EQ(kinds(events), std::vector<std::string>{"wd_kill"}) << c.what;
        EXPECT_EQ(events[0].properties["wd.process.memory"], figure) << c.what;
        EXPECT_EQ(s.signalled, std::vector<pid_t>{child.pid()}) << c.what;
      } else {
        EXPECT_TRUE(events.empty()) << c.what;
        EXPECT_TRUE(s.signalled.empty()) << c.what;
      }
    }
    EXPECT_TRUE(decided) << c.what;
  }
}

TEST(MonitorPass, NoKillWhileInTheGracePeriod) {
  ManualClock clock;
  auto settings = MonitorSettings::e2e();
  settings.grace_seconds = 120;
  Supervision s(settings, clock.clock());
  s.record_kills();
  auto hog = s.start({"--hold-mb", "64"});

  struct Step {
    std::chrono::seconds advance;
    bool killed;
  };
  // Watched for 0, 119 and 120 seconds: the period is over at 120.
  const Step steps[] = {{0s, false}, {119s, false}, {1s, true}};
  std::chrono::seconds watched{0};
  for (const auto& step : steps) {
    clock.advance(step.advance);
    watched += step.advance;
    auto events = s.pass();
    bool killed = std::any_of(events.begin(), events.end(), [](const auto& e) { return e.kind == "wd_kill"; });
    EXPECT_EQ(killed, step.killed) << "watched for " << watched.count() << " s";
  }
  EXPECT_EQ(s.signalled, std::vector<pid_t>{hog.pid()});
}

// Names no processor counter, like a system whose performance data is unavailable.
class NoCounters final : public CounterNameSource {
 public:
  std::string counter_name_table() const override { return {}; }
  std::string local_name(std::uint32_t) const override { return {}; }
};

TEST(MonitorPass, WithoutProcessorCountersEveryFigureIsZeroAndNothingIsKilled) {
  NoCounters no_counters;
  Supervision s(MonitorSettings::e2e());
  s.state.counter_names = &no_counters;
  s.record_kills();
  drain_metrics();
  auto child = s.start({"--burn", "1", "--hold-mb", "64", "--touch-ms", "0"});

  auto first = s.pass();
  ASSERT_EQ(kinds(first), std::vector<std::string>{"wd_watch"});
  EXPECT_EQ(first[0].properties["wd.process.cpu"], 0.0);
  EXPECT_EQ(first[0].properties["wd.process.memory"], 0u);
  // Its file goes stale after two seconds; a burner over the memory limit survives.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(s.pass().empty());
  EXPECT_TRUE(s.signalled.empty());
  auto metrics = drain_metrics();
  EXPECT_EQ(metrics["wd.agg.proc_amount.total"], 4u);
  EXPECT_EQ(metrics["wd.agg.cpu.total"], 0u);
  EXPECT_EQ(metrics["wd.agg.mem.total"], 0u);
}

// Counts how often the counter names are asked for.
class CountingCounters final : public CounterNameSource {
 public:
  std::string counter_name_table() const override {
    ++tables;
    return system_counter_names().counter_name_table();
  }
  std::string local_name(std::uint32_t index) const override { return system_counter_names().local_name(index); }
  mutable int tables = 0;
};

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Descriptors do not grow with the supervised processes, and the counters are asked
// for once per pass, however many figures it uses.
TEST(MonitorPass, ManyProcessesCostNoDescriptorsAndOneCounterProbe) {
  constexpr std::size_t kChildren = 200;
  CountingCounters counters;
  Supervision s(MonitorSettings::normal());
  s.state.counter_names = &counters;
  std::vector<TestChild> children;
  children.reserve(kChildren);
  for (std::size_t i = 0; i < kChildren; ++i) children.push_back(s.start({}));

  auto before = open_descriptors();
  auto first = s.pass();
  EXPECT_EQ(first.size(), kChildren);
  EXPECT_EQ(counters.tables, 1);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(s.state.system.process_tables.size(), kChildren);

  // Processes that delete their own files, while still running, are let go entirely.
  for (std::size_t i = 0; i < kChildren / 2; ++i) fs::remove(s.monitoring.path() / key_of(children[i], "Quorent.exe"));
  auto second = s.pass();
  EXPECT_EQ(second.size(), kChildren / 2);
  EXPECT_EQ(counters.tables, 2);
  EXPECT_EQ(s.state.system.process_tables.size(), kChildren - kChildren / 2);
  EXPECT_EQ(open_descriptors(), before);
}

TEST(MonitorPass, GoneProcessIsReportedAndItsFileRemovedOnePassLater) {
  Supervision s(MonitorSettings::e2e());
  s.start_report();
  auto ending = s.start({"--name", "QuorentEnding.exe"});
  auto unannounced = s.start({"--name", "QuorentSilent.exe"});
  auto staying = s.start({"--name", "QuorentStaying.exe"});
  auto ending_key = key_of(ending, "QuorentEnding.exe");
  auto silent_key = key_of(unannounced, "QuorentSilent.exe");
  auto staying_key = key_of(staying, "QuorentStaying.exe");
  ASSERT_EQ(kinds(s.pass()), (std::vector<std::string>{"wd_watch", "wd_watch", "wd_watch"}));

  // One ends on its own; another takes its announcement back while it runs on.
  ending.kill_and_wait();
  fs::remove(s.monitoring.path() / silent_key);
  ASSERT_TRUE(fs::exists(s.monitoring.path() / ending_key));

  auto events = s.pass();
  std::vector<std::string> unwatched;
  for (const auto& event : events) {
    if (event.kind == "wd_unwatch") unwatched.push_back(event.properties["wd.process.id"]);
  }
  std::sort(unwatched.begin(), unwatched.end());
  auto expected = std::vector<std::string>{ending_key, silent_key};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(unwatched, expected);
  EXPECT_EQ(events.size(), 3u) << "two unwatches and the failed look-up of the ended process";
  EXPECT_FALSE(fs::exists(s.monitoring.path() / ending_key));
  EXPECT_TRUE(fs::exists(s.monitoring.path() / staying_key));
  EXPECT_EQ(s.state.watched_files.size(), 1u);
  EXPECT_EQ(s.state.moving_averages.size(), 1u);
  EXPECT_TRUE(s.state.moving_averages.contains(staying_key));
  auto report = s.report();
  EXPECT_NE(report.find("unwatch QuorentEnding.exe\n"), std::string::npos) << report;
  EXPECT_NE(report.find("unwatch QuorentSilent.exe\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("unwatch QuorentStaying.exe"), std::string::npos) << report;

  EXPECT_TRUE(s.pass().empty()) << "nothing left to report";
  EXPECT_TRUE(process_is_alive(static_cast<std::uint32_t>(unannounced.pid())));
}

// A pass that found a running process's file gone forgets the process; when the file
// is back by the time the pass forgets it (the folder moved back after a listing that
// found it empty), it is an announcement that pass never listed: it stays, and the
// next pass watches the process again.
TEST(MonitorPass, AFileBackBeforeItsProcessIsForgottenStays) {
  Supervision s(MonitorSettings::e2e());
  auto running = s.start({"--name", "QuorentBack.exe"});
  auto key = key_of(running, "QuorentBack.exe");
  auto file = s.monitoring.path() / key;
  ASSERT_EQ(kinds(s.pass()), (std::vector<std::string>{"wd_watch"}));

  fs::remove(file);
  auto record = s.state.system.publish;
  s.state.system.publish = [&](AnalyticsEvent event) {
    if (event.kind == "wd_unwatch") std::ofstream(file).put('\n');
    record(std::move(event));
  };
  EXPECT_EQ(kinds(s.pass()), (std::vector<std::string>{"wd_unwatch"}));
  EXPECT_TRUE(fs::exists(file)) << "the file of a running process was removed";

  s.state.system.publish = record;
  EXPECT_EQ(kinds(s.pass()), (std::vector<std::string>{"wd_watch"}));
  EXPECT_TRUE(fs::exists(file));
}

// A pass removes the file of an ended process only as its listing showed it: one
// written since (the pid taken by a new process of the product that announces itself
// in the same file, say) is an announcement that pass never looked up, and stays.
TEST(MonitorPass, AFileChangedSinceTheListingStaysWhenItsProcessIsForgotten) {
  Supervision s(MonitorSettings::e2e());
  s.spacing = 0s;
  auto ending = s.start({"--name", "QuorentEnding.exe"});
  auto file = s.monitoring.path() / key_of(ending, "QuorentEnding.exe");
  ASSERT_EQ(kinds(s.pass()), (std::vector<std::string>{"wd_watch"}));
  ending.kill_and_wait();
  auto listed = platform::entry_modified_time(file);
  ASSERT_TRUE(listed.has_value());

  // Forgetting publishes before it removes: the write falls between the listing and
  // the removal.
  auto record = s.state.system.publish;
  s.state.system.publish = [&](AnalyticsEvent event) {
    if (event.kind == "wd_unwatch") testing::set_modified_at(file, *listed + 1s);
    record(std::move(event));
  };
  EXPECT_EQ(kinds(s.pass()), (std::vector<std::string>{"wd_error", "wd_unwatch"}));
  EXPECT_TRUE(fs::exists(file)) << "a file written after the listing was removed";
}

std::size_t warnings_of(const LogCapture& logs) {
  std::size_t count = 0;
  for (const auto& line : logs.lines_of(kTarget)) count += line.level == log::Level::Warn ? 1 : 0;
  return count;
}

// The configuration folder moved away while passes run, and something else put at
// its path: the passes list nothing, with one warning for the stretch, and go on
// supervising what they knew; once the folder is back, nothing was lost and nothing
// is new. A folder root can fill is an empty monitoring directory: listed, it shows
// the process gone, without a warning.
TEST(MonitorPass, WhateverStandsAtTheFoldersPathKeepsTheKnownProcessesUntilTheFolderIsBack) {
  LogCapture& logs = LogCapture::install();
  Supervision s(MonitorSettings::normal());
  const fs::path folder = s.monitoring.path() / "Quorent";
  const fs::path away = s.monitoring.path() / "Quorent.real";
  const fs::path monitoring = folder / "monitoring";
  s.state.monitoring_dir = [monitoring] { return monitoring; };
  fs::create_directories(monitoring);
  auto child = TestChild::start({"--announce", monitoring.string()});
  ASSERT_EQ(kinds(s.pass()), std::vector<std::string>{"wd_watch"});

  for (const auto& odd : testing::odd_things()) {
    SCOPED_TRACE(odd.name);
    const bool listable = odd.folder_for_root && ::geteuid() == 0;
    logs.clear();
    fs::rename(folder, away);
    ASSERT_TRUE(odd.plant(folder));
    EXPECT_EQ(kinds(s.pass()), listable ? std::vector<std::string>{"wd_unwatch"} : std::vector<std::string>{});
    EXPECT_EQ(kinds(s.pass()), std::vector<std::string>{});
    EXPECT_EQ(s.state.watched_files.size(), listable ? 0u : 1u);
    EXPECT_EQ(warnings_of(logs), listable ? 0u : 1u);
    if (!listable) {
      EXPECT_TRUE(logs.messages_of(kTarget).front().starts_with("could not make or list the monitoring directory " +
                                                                monitoring.string() + ": "));
    }

    fs::remove_all(folder);
    fs::rename(away, folder);
    EXPECT_EQ(kinds(s.pass()), listable ? std::vector<std::string>{"wd_watch"} : std::vector<std::string>{});
    EXPECT_EQ(logs.contains(log::Level::Info, kTarget,
                            "the monitoring directory " + monitoring.string() + " can be listed again"),
              !listable);
    EXPECT_TRUE(fs::exists(monitoring / key_of(child, "Quorent.exe")));
    EXPECT_EQ(s.state.watched_files.size(), 1u);
  }
}

// The folder's device and inode, as a listing's line gives them.
std::string listed_line(const fs::path& monitoring) {
  struct stat info {};
  EXPECT_EQ(::stat(monitoring.c_str(), &info), 0);
  return fmt::format("listed {} (device {}, inode {}) under the lock", monitoring.string(), info.st_dev, info.st_ino);
}

// Under a lock a pass acts on its listing only once the lock is on the lock file of
// the very directory listed. Another folder put at the path, where the lock cannot be
// placed (another watchdog's), is listed for nothing: the process known stays watched,
// no file goes and no idle time counts, as while no folder can be listed. Where the
// lock can be placed, the listing counts, and says which directory it was.
TEST(MonitorPass, AListingCountsOnlyUnderTheLockOnTheDirectoryListed) {
  LogCapture& logs = LogCapture::install();
  Supervision s(MonitorSettings::normal());
  const fs::path folder = s.monitoring.path() / "Quorent";
  const fs::path away = s.monitoring.path() / "Quorent.away";
  const fs::path monitoring = folder / "monitoring";
  s.state.monitoring_dir = [monitoring] { return monitoring; };
  fs::create_directories(monitoring);
  std::error_code refusal;
  std::vector<std::uint64_t> asked;
  s.state.lock_in = [&](const platform::OpenDirectory& listed) {
    auto self = listed.stat_entry(".");
    asked.push_back(self ? self->inode : 0);
    return refusal;
  };
  const auto inode = [](const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return static_cast<std::uint64_t>(info.st_ino);
  };
  auto child = TestChild::start({"--announce", monitoring.string()});
  const fs::path announced = monitoring / key_of(child, "Quorent.exe");
  ASSERT_EQ(kinds(s.pass()), std::vector<std::string>{"wd_watch"});
  EXPECT_EQ(asked, std::vector<std::uint64_t>{inode(monitoring)});
  EXPECT_TRUE(logs.contains(log::Level::Debug, kTarget, listed_line(monitoring)));

  fs::rename(folder, away);
  fs::create_directories(monitoring);
  const std::uint64_t others = inode(monitoring);
  std::ofstream{monitoring / "7-Quorent.exe"};
  refusal = std::make_error_code(std::errc::resource_unavailable_try_again);
  logs.clear();
  asked.clear();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(kinds(s.pass()), std::vector<std::string>{}) << "nothing is forgotten";
  EXPECT_EQ(asked, std::vector<std::uint64_t>(2, others)) << "the directory listed is the one asked about";
  EXPECT_EQ(s.state.watched_files.size(), 1u);
  EXPECT_FALSE(s.state.idle_since.has_value());
  EXPECT_TRUE(fs::exists(monitoring / "7-Quorent.exe")) << "no file goes";
  EXPECT_EQ(warnings_of(logs), 1u);
  EXPECT_FALSE(logs.contains(log::Level::Debug, kTarget, listed_line(monitoring)));

  fs::remove_all(folder);
  fs::rename(away, folder);
  refusal.clear();
  EXPECT_EQ(kinds(s.pass()), std::vector<std::string>{}) << "still watched, not watched anew";
  EXPECT_TRUE(logs.contains(log::Level::Info, kTarget,
                            "the monitoring directory " + monitoring.string() + " can be listed again"));
  EXPECT_TRUE(fs::exists(announced));

  // A new folder where the lock can be placed is what is there now: it holds nothing.
  fs::rename(folder, away);
  fs::create_directories(monitoring);
  EXPECT_EQ(kinds(s.pass()), std::vector<std::string>{"wd_unwatch"});
  EXPECT_TRUE(logs.contains(log::Level::Debug, kTarget, listed_line(monitoring)));
  EXPECT_TRUE(fs::exists(away / "monitoring" / announced.filename()));
}

// Another watchdog's hold on the lock file at `path`, in a process of its own, until
// the value goes; nothing when it could not take the lock within a minute.
std::unique_ptr<test_support::Child> hold_lock_file(const fs::path& path) {
  return test_support::start_when_ready([&](int ready) {
    auto outcome = locking::FileLock(path).with_lock([&] {
      if (::write(ready, "h", 1) != 1) return;
      for (;;) ::pause();
    });
    return outcome ? 0 : 1;
  });
}

// A watchdog under its lock whose configuration folder is swapped with another
// watchdog's between a pass's listing and the check of its lock: the check is made on
// the lock file of the folder listed, through that folder's descriptor, whatever the
// path leads to by then. Another watchdog's folder listed is never acted on, though the
// watchdog's own folder is back at the path: the watchdog leaves as refused. Its own
// folder listed is acted on, though another's is at the path by then.
TEST(MonitorPass, TheLockIsCheckedOnTheFolderListedWhateverThePathLeadsToByThen) {
  TempDir root;
  const fs::path at_path = root.path() / "Quorent";
  const fs::path off_path = root.path() / "Quorent.off";
  const fs::path monitoring = at_path / "monitoring";
  fs::create_directories(monitoring);
  fs::create_directories(off_path / "monitoring");
  auto own_product = TestChild::start({"--announce", monitoring.string()});
  auto others_product = TestChild::start({"--announce", (off_path / "monitoring").string()});
  const std::string own_key = key_of(own_product, "Quorent.exe");
  const std::string others_key = key_of(others_product, "Quorent.exe");
  auto other_watchdog = hold_lock_file(off_path / "monitoring" / "watchdog.lock");
  ASSERT_NE(other_watchdog, nullptr);

  // The folders at and off the path trade places.
  const auto swap = [&] {
    const fs::path between = root.path() / "Quorent.between";
    fs::rename(at_path, between);
    fs::rename(off_path, at_path);
    fs::rename(between, off_path);
  };
  struct Case {
    const char* what;
    bool lists_its_own;
    // 0 as refused, 99 once the pass is over.
    int exit_code;
    std::string events;
  };
  const Case cases[] = {
      {"another's folder listed, its own at the path by the check", false, 0, ""},
      {"its own folder listed, another's at the path by the check", true, 99, "wd_watch " + own_key + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path events = root.path() / "events";
    fs::remove(events);
    test_support::Child watchdog([&] {
      auto over = locking::FileLock(monitoring / "watchdog.lock").with_lock([&](locking::HeldLock& lock) {
        MonitorState state(MonitorSettings::normal());
        state.monitoring_dir = [&] { return monitoring; };
        state.system.publish = [&](AnalyticsEvent event) {
          std::ofstream(events, std::ios::app) << event.kind << ' ' << event.properties.value("wd.process.id", "")
                                               << '\n';
        };
        state.lock_in = [&](const platform::OpenDirectory& listed) {
          swap();
          return place_lock_in_or_leave(lock, listed);
        };
        if (!c.lists_its_own) swap();
        monitor_pass(state);
      });
      return over ? 99 : 98;
    });
    auto status = watchdog.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline));
    ASSERT_TRUE(status.has_value()) << "the pass did not end in time";
    EXPECT_EQ(*status, test_support::exited(c.exit_code));
    EXPECT_EQ(read_file(events), c.events);
    // Whichever way the case went, the watchdog's own folder is back at the path.
    if (fs::exists(monitoring / others_key)) swap();
    ASSERT_TRUE(fs::exists(monitoring / own_key));
    EXPECT_TRUE(fs::exists(off_path / "monitoring" / others_key)) << "no file of the other goes";
  }
}

// What one pass published, as "<kind> <process key>" (the key of a failed look-up
// taken from its reason).
std::vector<std::string> sightings(const std::vector<AnalyticsEvent>& events) {
  std::vector<std::string> result;
  for (const auto& event : events) {
    std::string key = event.properties.value("wd.process.id", "");
    if (event.kind == "wd_error") key = event.properties.value("wd.reason", "").substr(std::strlen("could not find process "));
    result.push_back(event.kind + " " + key);
  }
  return result;
}

// The body of the case below, in a process of an unused user id: five children are
// watched, then the monitoring folder gets `mode`. While it has, one child ends, one
// grows over the memory limit, and (where the files can still be reached by their
// paths) one that burns a core lets its file go stale and one more announces itself.
void supervise_through_a_closed_folder(mode_t mode, bool by_path) {
  LogCapture& logs = LogCapture::install();
  Supervision s(MonitorSettings::e2e());
  TempDir triggers;
  const fs::path grow = triggers.path() / "grow";
  const fs::path dir = s.monitoring.path();
  auto steady = s.start({"--name", "QuorentSteady.exe"});
  auto busy = s.start({"--burn", "1", "--touch-ms", "200", "--name", "QuorentBusy.exe"});
  auto stalled = s.start({"--burn", "1", "--touch-ms", "0", "--name", "QuorentStalled.exe"});
  auto ending = s.start({"--name", "QuorentEnding.exe"});
  auto grower = s.start({"--hold-mb", "64", "--hold-when", grow.string(), "--name", "QuorentGrower.exe"});
  const auto steady_key = key_of(steady, "QuorentSteady.exe");
  const auto busy_key = key_of(busy, "QuorentBusy.exe");
  const auto stalled_key = key_of(stalled, "QuorentStalled.exe");
  const auto ending_key = key_of(ending, "QuorentEnding.exe");
  const auto grower_key = key_of(grower, "QuorentGrower.exe");
  // Fresh at the first pass, however long the children took to start.
  testing::set_modified_relative(dir / stalled_key, 1h);
  ASSERT_EQ(kinds(s.pass()), std::vector<std::string>(5, "wd_watch"));

  ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
  // Whatever fails below, the folder can be removed afterwards.
  std::shared_ptr<void> reopen(nullptr, [&](void*) { ::chmod(dir.c_str(), 0700); });
  ending.kill_and_wait();
  std::ofstream{grow};
  std::optional<TestChild> late;
  std::string late_key;
  if (by_path) {
    testing::set_modified_relative(dir / stalled_key, -1h);
    late.emplace(s.start({"--name", "QuorentLate.exe"}));
    late_key = key_of(*late, "QuorentLate.exe");
  }
  std::vector<std::string> seen;
  const auto forgotten = [&](const std::string& key) {
    return std::count(seen.begin(), seen.end(), "wd_unwatch " + key) > 0;
  };
  for (auto until = std::chrono::steady_clock::now() + kDeadline;
       std::chrono::steady_clock::now() < until &&
       !(forgotten(ending_key) && forgotten(grower_key) && (!by_path || forgotten(stalled_key)));) {
    for (auto& sighting : sightings(s.pass())) seen.push_back(std::move(sighting));
  }
  // Passes enough for anything reported wrongly to show.
  for (int i = 0; i < 2; ++i) {
    for (auto& sighting : sightings(s.pass())) seen.push_back(std::move(sighting));
  }
  std::vector<std::string> expected{"wd_error " + ending_key, "wd_unwatch " + ending_key,
                                    "wd_kill " + grower_key, "wd_error " + grower_key,
                                    "wd_unwatch " + grower_key};
  if (by_path) {
    for (const char* kind : {"wd_kill ", "wd_error ", "wd_unwatch "}) expected.push_back(kind + stalled_key);
  }
  std::sort(seen.begin(), seen.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(warnings_of(logs), 1u);

  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  for (const auto& key : {steady_key, busy_key, ending_key, grower_key}) {
    EXPECT_TRUE(fs::exists(dir / key)) << key << ": no file is removed without a listing";
  }
  auto back = sightings(s.pass());
  EXPECT_EQ(back, by_path ? std::vector<std::string>{"wd_watch " + late_key} : std::vector<std::string>{})
      << "the ended ones are not reported again, the known ones not watched anew";
  const auto messages = logs.messages_of(kTarget);
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const auto& message) { return message.ends_with(" can be listed again"); }),
            1);
  for (const auto& key : {ending_key, grower_key, stalled_key}) {
    EXPECT_EQ(fs::exists(dir / key), !by_path && key == stalled_key) << key;
  }
  EXPECT_TRUE(fs::exists(dir / steady_key));
  EXPECT_TRUE(fs::exists(dir / busy_key));
  EXPECT_EQ(sightings(s.pass()), std::vector<std::string>{});
  EXPECT_EQ(warnings_of(logs), 1u);
}

// A monitoring folder its user cannot read is no proof that its processes went: they
// stay supervised by pid (the memory rule applies, the processor rule where the file's
// time can still be read), one that ends is forgotten once, no file goes, and once the
// folder can be read the leftovers go without a word and newcomers are watched. Runs
// as a user of its own: root reads every folder.
TEST(MonitorPass, AFolderThatCannotBeReadKeepsItsProcessesSupervised) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user of its own";
  struct Case {
    const char* what;
    mode_t mode;
    bool by_path;
  };
  const Case cases[] = {
      {"mode 0300: no listing, files reached by path", 0300, true},
      {"mode 0600: listed, entries not inspected", 0600, false},
      {"mode 0: nothing", 0, false},
  };
  const uid_t user = test_support::unused_user_id();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::Child child([&] {
      // Its folders are made in the temporary folder, which may be private to root.
      if (!test_support::drop_root_for(user) || ::access(test_support::wd_test_child_path().c_str(), X_OK) != 0 ||
          ::access(fs::temp_directory_path().c_str(), W_OK | X_OK) != 0) {
        return 2;
      }
      const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
      const int before = result->total_part_count();
      supervise_through_a_closed_folder(c.mode, c.by_path);
      return result->total_part_count() == before ? 0 : 1;
    });
    auto status = child.wait_for(3min);
    ASSERT_TRUE(status.has_value()) << "the case did not end in time";
    if (*status == test_support::exited(2)) GTEST_SKIP() << "no user of its own can run the test programs or make folders here";
    EXPECT_EQ(*status, test_support::exited(0));
  }
}

// Runs in a forked watchdog: a process is watched, then the configuration folder is
// swapped for a file; the process ends and a long time passes before the folder is
// back, then passes eight seconds apart. Never returns.
[[noreturn]] void run_watchdog_through_a_lost_folder(const fs::path& root, const fs::path& events_path) {
  auto append = [events_path](const std::string& line) { std::ofstream(events_path, std::ios::app) << line << '\n'; };
  const fs::path folder = root / "Quorent";
  const fs::path away = root / "Quorent.real";
  const fs::path monitoring = folder / "monitoring";
  ManualClock clock;
  MonitorState state(MonitorSettings::normal(), clock.clock());
  state.monitoring_dir = [monitoring] { return monitoring; };
  state.system.publish = [append](AnalyticsEvent event) {
    append(event.kind == "wd_exitOnIdle" ? event.kind + " " + event.properties.dump() : event.kind);
  };
  fs::create_directories(monitoring);
  std::optional<TestChild> child(TestChild::start({"--announce", monitoring.string()}));
  const fs::path leftover = away / "monitoring" / key_of(*child, "Quorent.exe");

  monitor_pass(state);  // watched
  fs::rename(folder, away);
  if (!testing::odd_things()[0].plant(folder)) application::end_process(95);
  clock.advance(8s);
  monitor_pass(state);  // kept
  child.reset();
  clock.advance(8s);
  monitor_pass(state);  // ended
  for (int i = 0; i < 3; ++i) {
    clock.advance(100s);
    monitor_pass(state);  // nothing alive, nothing listed: not idle
  }
  if (!fs::exists(leftover)) application::end_process(97);
  fs::remove(folder);
  fs::rename(away, folder);
  append("folder back");
  for (int i = 0; i < 4; ++i) {
    monitor_pass(state);  // idle for 0, 8 and 16 s
    if (i == 0 && fs::exists(folder / "monitoring" / leftover.filename())) application::end_process(98);
    clock.advance(8s);
  }
  application::end_process(99);
}

// Runs `watchdog`, which never returns, in a forked process with the path of a fresh
// events file, and gives what was written there; the process must leave with code 0.
std::string events_of_forked_watchdog(const std::function<void(const fs::path& events_path)>& watchdog) {
  TempDir out;
  const auto events_path = out.path() / "events";
  pid_t pid = ::fork();
  if (pid == 0) {
    watchdog(events_path);
    ::_exit(96);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return {};
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return read_file(events_path);
}

TEST(MonitorPass, NoIdleTimeCountsWhileTheFolderCannotBeListed) {
  TempDir root;
  EXPECT_EQ(events_of_forked_watchdog(
                [&](const fs::path& events) { run_watchdog_through_a_lost_folder(root.path(), events); }),
            "wd_watch\nwd_error\nwd_unwatch\nfolder back\nwd_exitOnIdle {\"wd.idle.seconds\":16}\n");
}

// An entry of the monitoring folder that cannot be inspected (an I/O error on a network
// file system) says nothing of the process it may announce: that process stays
// supervised by pid (a hog is killed), is reported gone only once it ends, and keeps
// its file until a listing shows the file again, which removes it without a word. The
// other entries count as usual: a process whose file went is forgotten, a new one is
// watched. When every announcement fails, nothing is listed at all.
TEST(MonitorPass, AnAnnouncementThatCannotBeInspectedHoldsOnlyItsOwnProcess) {
  struct Case {
    const char* what;
    bool every;
  };
  const Case cases[] = {{"one announcement of several", false}, {"every announcement", true}};
  auto run = [](const Case& c) {
    LogCapture& logs = LogCapture::install();
    Supervision s(MonitorSettings::e2e());
    s.spacing = 0s;
    const fs::path dir = s.monitoring.path();
    auto hog = s.start({"--hold-mb", "64", "--name", "QuorentHog.exe"});
    auto steady = s.start({"--name", "QuorentSteady.exe"});
    auto leaving = s.start({"--name", "QuorentLeaving.exe"});
    const auto hog_key = key_of(hog, "QuorentHog.exe");
    const auto steady_key = key_of(steady, "QuorentSteady.exe");
    const auto leaving_key = key_of(leaving, "QuorentLeaving.exe");
    // The hog comes over the limit only once its entry fails.
    s.state.settings.memory_limit = std::numeric_limits<std::uint64_t>::max();
    ASSERT_EQ(kinds(s.pass()), std::vector<std::string>(3, "wd_watch"));

    s.state.inspect_entry = testing::failing_for([&](std::string_view name) { return c.every || name == hog_key; });
    s.state.settings.memory_limit = MonitorSettings::e2e().memory_limit;
    fs::remove(dir / leaving_key);
    auto newcomer = s.start({"--name", "QuorentNew.exe"});
    const auto new_key = key_of(newcomer, "QuorentNew.exe");
    logs.clear();
    auto sorted_sightings = [&] {
      auto seen = sightings(s.pass());
      std::sort(seen.begin(), seen.end());
      return seen;
    };

    std::vector<std::string> expected{"wd_kill " + hog_key};
    if (!c.every) expected.insert(expected.end(), {"wd_unwatch " + leaving_key, "wd_watch " + new_key});
    std::sort(expected.begin(), expected.end());
    // Without the kill the wait below would never end.
    ASSERT_EQ(sorted_sightings(), expected);
    int status = hog.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(sorted_sightings(), (std::vector<std::string>{"wd_error " + hog_key, "wd_unwatch " + hog_key}));
    EXPECT_TRUE(fs::exists(dir / hog_key)) << "a file the listing could not look at was removed";
    EXPECT_TRUE(fs::exists(dir / steady_key));
    EXPECT_EQ(warnings_of(logs), c.every ? 1u : 0u);

    s.state.inspect_entry = inspect_entry;
    expected.clear();
    if (c.every) expected = {"wd_unwatch " + leaving_key, "wd_watch " + new_key};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted_sightings(), expected) << "the ended one is not reported again";
    EXPECT_FALSE(fs::exists(dir / hog_key));
    EXPECT_TRUE(fs::exists(dir / steady_key));
    EXPECT_TRUE(fs::exists(dir / new_key));
    EXPECT_TRUE(s.pass().empty());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run(c);
  }
}

// Runs in a forked watchdog on a manual clock: a process is watched beside a file
// that announces no process. The entry of the process then cannot be inspected while
// the process ends and a second one comes and goes; a long time passes before the
// entry can be inspected again, then passes eight seconds apart. Never returns.
[[noreturn]] void run_watchdog_past_an_uninspectable_entry(const fs::path& monitoring, const fs::path& events_path) {
  std::map<std::string, std::string> labels;
  auto append = [events_path](const std::string& line) { std::ofstream(events_path, std::ios::app) << line << '\n'; };
  ManualClock clock;
  MonitorState state(MonitorSettings::normal(), clock.clock());
  state.monitoring_dir = [monitoring] { return monitoring; };
  state.system.publish = [&](AnalyticsEvent event) {
    if (event.kind == "wd_exitOnIdle") return append(event.kind + " " + event.properties.dump());
    auto sighting = sightings({event}).front();
    auto key = sighting.substr(sighting.find(' ') + 1);
    // The file of a pid no process can have is looked up in vain at every pass.
    if (!labels.contains(key)) return;
    append(event.kind + " " + labels[key]);
  };
  std::ofstream(monitoring / "4294967295-Note") << "x";
  std::optional<TestChild> first(TestChild::start({"--announce", monitoring.string()}));
  const std::string first_key = key_of(*first, "Quorent.exe");
  labels[first_key] = "first";

  monitor_pass(state);  // watched
  state.inspect_entry = testing::failing_for([&](std::string_view name) { return name == first_key; });
  first.reset();
  std::optional<TestChild> second(TestChild::start({"--announce", monitoring.string()}));
  labels[key_of(*second, "Quorent.exe")] = "second";
  clock.advance(8s);
  monitor_pass(state);  // the first ended, the second watched
  second.reset();
  clock.advance(8s);
  monitor_pass(state);  // the second ended
  for (int i = 0; i < 3; ++i) {
    clock.advance(100s);
    monitor_pass(state);  // nothing alive, but the entry may announce a process: not idle
  }
  if (!fs::exists(monitoring / first_key)) application::end_process(97);
  state.inspect_entry = inspect_entry;
  append("entry back");
  for (int i = 0; i < 4; ++i) {
    monitor_pass(state);  // idle for 0, 8 and 16 s
    if (i == 0 && fs::exists(monitoring / first_key)) application::end_process(98);
    clock.advance(8s);
  }
  application::end_process(99);
}

TEST(MonitorPass, NoIdleTimeCountsWhileAnAnnouncementCannotBeInspected) {
  TempDir monitoring;
  EXPECT_EQ(events_of_forked_watchdog(
                [&](const fs::path& events) { run_watchdog_past_an_uninspectable_entry(monitoring.path(), events); }),
            "wd_watch first\nwd_error first\nwd_watch second\nwd_unwatch first\nwd_error second\n"
            "wd_unwatch second\nentry back\nwd_exitOnIdle {\"wd.idle.seconds\":16}\n");
}

// Runs in a forked watchdog: passes eight seconds apart on a manual clock, with one
// process announced for a single pass in between. Never returns.
[[noreturn]] void run_idle_watchdog(const fs::path& monitoring, const fs::path& announcement,
                                    const fs::path& events_path, const fs::path& report_path) {
  auto append = [events_path](const std::string& line) { std::ofstream(events_path, std::ios::app) << line << '\n'; };
  ManualClock clock;
  MonitorState state(MonitorSettings::normal(), clock.clock());
  state.monitoring_dir = [monitoring] { return monitoring; };
  state.system.publish = [append](AnalyticsEvent event) {
    append(event.kind == "wd_exitOnIdle" ? event.kind + " " + event.properties.dump() : event.kind);
  };
  state.system.signal_kill = [](const platform::ProcessHandle&) {};
  application::register_exit_callback([append] { append("exit callbacks ran"); });
  start_e2e_report(state, report_path);

  auto announced = monitoring / announcement.filename();
  std::error_code error;
  monitor_pass(state);  // idle for 0 s
  fs::rename(announcement, announced, error);
  if (error) application::end_process(98);
  clock.advance(8s);
  monitor_pass(state);  // alive: no longer idle
  fs::remove(announced, error);
  for (int i = 0; i < 3; ++i) {
    clock.advance(8s);
    monitor_pass(state);  // gone, then idle for 0, 8 and 16 s
  }
  application::end_process(99);
}

TEST(MonitorPass, IdleWatchdogLeavesWithCodeZeroAfterSayingWhy) {
  TempDir monitoring;
  TempDir staging;
  TempDir out;
  auto child = TestChild::start({"--announce", staging.path().string()});
  auto announcement = staging.path() / key_of(child, "Quorent.exe");
  auto report_path = out.path() / "report.txt";

  EXPECT_EQ(events_of_forked_watchdog([&](const fs::path& events) {
              run_idle_watchdog(monitoring.path(), announcement, events, report_path);
            }),
            "wd_watch\nwd_unwatch\nwd_exitOnIdle {\"wd.idle.seconds\":16}\nexit callbacks ran\n");
  EXPECT_EQ(read_file(report_path), "watch Quorent.exe\nunwatch Quorent.exe\n");
}

TEST(MonitorSettings, NormalAndReportModes) {
  EXPECT_EQ(MonitorSettings::normal(), (MonitorSettings{2'441'406, 13, 15, 10, 120, 0.9f}));
  EXPECT_EQ(MonitorSettings::e2e(), (MonitorSettings{30'000, 2, 1, 15, 0, 0.3f}));
  MonitorState state;
  EXPECT_EQ(state.settings, MonitorSettings::normal());
  EXPECT_FALSE(state.report.has_value());
  EXPECT_FALSE(state.idle_since.has_value());
}

TEST(MonitorLoop, EveryPassIsFollowedByThePause) {
  TempDir dir;
  MonitorState state;
  int passes = 0;
  state.monitoring_dir = [&] {
    ++passes;
    return dir.path();
  };
  auto start = std::chrono::steady_clock::now();
  run_monitor_passes(state, 3, 50ms);
  EXPECT_EQ(passes, 3);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST(ReportFile, StartingReportModeReplacesTheFileAndTakesTheReportSettings) {
  LogCapture::install();
  TempDir dir;
  auto path = dir.path() / "report.txt";
  std::ofstream(path) << "an earlier run\n";
  MonitorState state;
  LogCapture::install().clear();
  start_e2e_report(state, path);
  EXPECT_TRUE(LogCapture::install().contains(log::Level::Debug, kTarget,
                                      "switching to e2e mode, reports are in " + path.string()));
  ASSERT_TRUE(state.report.has_value());
  EXPECT_EQ(state.settings, MonitorSettings::e2e());
  EXPECT_EQ(read_file(path), "");
  write_report_line(*state.report, "watch Quorent.exe\n");
  write_report_line(*state.report, "unwatch Quorent.exe\n");
  EXPECT_EQ(read_file(path), "watch Quorent.exe\nunwatch Quorent.exe\n");
}

TEST(ReportFile, FailuresAreFatalStops) {
  struct Case {
    const char* what;
    std::function<void()> action;
    const char* text;
  };
  TempDir dir;
  const Case cases[] = {
      {"a report in a missing directory",
       [&] {
         MonitorState state;
         start_e2e_report(state, dir.path() / "missing" / "report.txt");
       },
       "could not create report file"},
      {"a device that takes no data",
       [] {
         auto full = platform::File::open("/dev/full", {.write = true});
         ASSERT_TRUE(full.has_value());
         write_report_line(*full, "watch Quorent.exe\n");
       },
       "could not write to report file"},
  };
  for (const auto& c : cases) {
    try {
      c.action();
      ADD_FAILURE() << c.what << ": returned";
    } catch (const application::FatalStop& stop) {
      EXPECT_EQ(stop.message(), c.text) << c.what;
    }
  }
}

// Whatever sits at the report path and is not a regular file is left as it was: a
// FIFO (with or without a reader) and a symlink (to a file or dangling). (No system
// device here: a faulty build run as root would remove it.)
TEST(ReportFile, OnlyARegularFileBecomesTheReport) {
  TempDir dir;
  const fs::path fifo = dir.path() / "report.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path read_fifo = dir.path() / "read.fifo";
  ASSERT_EQ(::mkfifo(read_fifo.c_str(), 0600), 0);
  int reader = ::open(read_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const fs::path target = dir.path() / "kept.txt";
  std::ofstream(target) << "kept\n";
  const fs::path link = dir.path() / "link.txt";
  fs::create_symlink(target, link);
  const fs::path dangling = dir.path() / "dangling.txt";
  fs::create_symlink(dir.path() / "created-through-link", dangling);
  for (const fs::path& path : {fifo, read_fifo, link, dangling}) {
    MonitorState state;
    try {
      start_e2e_report(state, path);
      ADD_FAILURE() << path << ": accepted";
    } catch (const application::FatalStop& stop) {
      EXPECT_EQ(stop.message(), "could not create report file") << path;
    }
    EXPECT_FALSE(state.report.has_value());
  }
  ::close(reader);
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
  EXPECT_EQ(fs::status(read_fifo).type(), fs::file_type::fifo);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(target), "kept\n");
  EXPECT_FALSE(fs::exists(dir.path() / "created-through-link"));
}

TEST(ReportFile, InterruptedWritesLoseNothing) {
  TempDir dir;
  auto fifo = dir.path() / "report.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto file = platform::File::open(fifo, {.write = true});
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);

  // Without SA_RESTART a signal makes a blocked write return early: interrupted, or
  // short once part of the text went through.
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  test_support::ScopedSignalAction interrupting(SIGUSR1, quiet);
  ASSERT_TRUE(interrupting.installed());

  std::string text(1 << 20, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
  std::atomic<bool> written{false};
  auto writer = application::spawn_thread("report-writer", [&] {
    write_report_line(*file, text);
    written = true;
  });
  std::string received;
  char buffer[4096];
  while (received.size() < text.size()) {
    if (!written) ::pthread_kill(writer.native_handle(), SIGUSR1);
    ssize_t n = ::read(reader, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    received.append(buffer, static_cast<std::size_t>(n));
  }
  writer.join();
  ::close(reader);
  EXPECT_TRUE(written);
  EXPECT_EQ(received.size(), text.size());
  EXPECT_TRUE(received == text);
}

TEST(NumberForms, FloatsAreShortestWithoutExponent) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {1.0f, "1"},
      {0.0f, "0"},
      {0.3f, "0.3"},
      {0.95f, "0.95"},
      {1.0f / 3.0f, "0.33333334"},
      {16777216.0f, "16777216"},
      {1e20f, "100000000000000000000"},
      {1e-7f, "0.0000001"},
      {-2.5f, "-2.5"},
      {-0.0f, "-0"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;
  // Every text reads back as the same float, down to the smallest subnormal.
  for (float value : {std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(), 0.949999988f}) {
    EXPECT_EQ(std::strtof(float_text(value).c_str(), nullptr), value);
    EXPECT_EQ(float_text(value).find('e'), std::string::npos);
  }
}

}  // namespace
}  // namespace quorent::watchdog_server
