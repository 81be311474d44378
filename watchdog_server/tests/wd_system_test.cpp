/*
 * Tests the watchdog's per-process supervision against real child processes.
 * `find_watched_process` checks that an announcement file belongs to a live process started no
 * later than the file's time plus a slack, and samples the process's processor and memory use.
 * `kill_process` signals only a process that a look-up verified and that still has the same start
 * time. `refresh_processes` splits scanned identifiers into alive and gone, and drops the tables
 * of pids it no longer sees. `RecordingSystem` swaps the publish and kill hooks for recorders, so
 * each test can check which errors were published and which pids would have been signalled.
 * `init_cpu_multiplier` must run before any look-up.
 */
#include "watchdog_server/wd_system.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "application/fatal_stop.h"
#include "platform/system_facts.h"
#include "test_support/temp_env.h"
#include "test_support/wd_test_child.h"
#include "test_util.h"

namespace quorent::watchdog_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;
using test_support::TestChild;
using testing::set_modified_relative;

// Expected memory is in units of 1000 bytes, so 64 MiB is 67108864 / 1000 = 67108 units after
// integer division.
constexpr std::uint64_t kMiB = 1024 * 1024;

// A WdSystem whose events and kills are recorded instead of sent.
struct RecordingSystem {
  // The lambdas capture `this`, so a `RecordingSystem` must stay where it was built; copying or
  // moving it would leave the hooks writing into the old object. The multiplier is set here
  // because a look-up without it ends in a fatal stop.
  RecordingSystem() {
    system.publish = [this](AnalyticsEvent event) { events.push_back(std::move(event)); };
    system.signal_kill = [this](const platform::ProcessHandle& process) { signalled.push_back(process.pid()); };
    init_cpu_multiplier(system);
  }

  // Every published event is expected to be a `wd_error` with exactly one property. The reasons
  // come back in publish order, so tests can compare the whole sequence of errors.
  std::vector<std::string> error_reasons() const {
    std::vector<std::string> reasons;
    for (const auto& event : events) {
      EXPECT_EQ(event.kind, "wd_error");
      EXPECT_EQ(event.properties.size(), 1u);
      reasons.push_back(event.properties.value("wd.reason", ""));
    }
    return reasons;
  }

  WdSystem system;
  std::vector<AnalyticsEvent> events;
  std::vector<pid_t> signalled;
};

// Builds the identifier a test child announces under, with the file at `dir / key()`. Other tests
// remove `<pid>-<name>` and expect it to be this file.
ProcessIdentifier announced(const fs::path& dir, pid_t pid, const std::string& name = "Quorent.exe") {
  ProcessIdentifier id{name, static_cast<std::uint32_t>(pid), {}};
  id.file = dir / id.key();
  return id;
}

// Turns the sampled percentage back into cores. For example, cpu 12.5 with a multiplier of 8 gives
// 12.5 / 100 × 8 = 1 core.
float cores(const WdProcess& process) {
  return process.cpu / 100.0f * static_cast<float>(process.cpu_multiplier);
}

// The multiplier is filled only once: a second call leaves an already-set value, here 3, as it is.
TEST(WdSystem, MultiplierIsTheLogicalProcessorCountAndStays) {
  WdSystem system;
  init_cpu_multiplier(system);
  EXPECT_EQ(system.cpu_multiplier, platform::logical_processor_count());
  system.cpu_multiplier = 3;
  init_cpu_multiplier(system);
  EXPECT_EQ(system.cpu_multiplier, 3u);
}

// Look-up depends on the multiplier being set, and without it the look-up fails through
// `FatalStop` with the message below.
TEST(WdSystem, LookupBeforeTheMultiplierIsABrokenInvariant) {
  WdSystem system;
  try {
    find_watched_process(system, ProcessIdentifier{"x", 2, {}});
    ADD_FAILURE() << "look-up without a multiplier returned";
  } catch (const application::FatalStop& stop) {
    EXPECT_EQ(stop.message(), "called `Option::unwrap()` on a `None` value");
  }
}

TEST(WdSystem, SamplesProcessorCoresAndPrivateMemory) {
  TempDir dir;
  auto child = TestChild::start({"--burn", "1", "--hold-mb", "64", "--announce", dir.path().string()});
  RecordingSystem recording;
  auto id = announced(dir.path(), child.pid());

  auto first = find_watched_process(recording.system, id);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->process_identifier, id);
  EXPECT_EQ(first->cpu_multiplier, platform::logical_processor_count());
  EXPECT_EQ(first->cpu, 0.0f) << "a first sample has no interval to measure";
  // 64 MiB touched, in units of 1000 bytes, plus the runtime's own share.
  EXPECT_GE(first->memory, 64 * kMiB / 1000);
  // The upper bound allows 48000 units, about 48 MB, for the child's runtime on top of the touched
  // block.
  EXPECT_LE(first->memory, 64 * kMiB / 1000 + 48'000);

  // One burning thread is up to one core; a loaded machine (parallel suites, other
  // builds) may give it only a small share for a long while. What is checked is that
  // in every interval the figure agrees with the kernel's own processor clock of the
  // child, read independently, and that some interval shows the burner clearly busy.
  clockid_t child_clock{};
  // This is the kernel's processor-time clock for the child's whole process, read apart from the
  // watchdog's own sampling.
  ASSERT_EQ(::clock_getcpuclockid(child.pid(), &child_clock), 0);
  auto processor_time = [&] {
    timespec now{};
    ::clock_gettime(child_clock, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  auto busy_before = processor_time();
  auto wall_before = std::chrono::steady_clock::now();
  bool seen_one_core = false;  // clearly busy
  float figure = 0;
  // Stops at the first interval showing at least 0.1 core, or after 60 s of wall time.
  for (auto until = wall_before + 60s; !seen_one_core && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1s);
    auto process = find_watched_process(recording.system, id);
    auto busy_after = processor_time();
    auto wall_after = std::chrono::steady_clock::now();
    ASSERT_TRUE(process.has_value());
    figure = cores(*process);
    float measured = std::chrono::duration<float>(busy_after - busy_before).count() /
                     std::chrono::duration<float>(wall_after - wall_before).count();
    // Tolerance grows with load: at a measured 1.0 core the figure may differ by 0.2, and at 0
    // cores by 0.1.
    EXPECT_NEAR(figure, measured, 0.1f + 0.1f * measured);
    // A single burning thread cannot reach 1.5 cores, so a larger figure means the sample is
    // scaled wrongly.
    ASSERT_LE(figure, 1.5f);
    seen_one_core = figure >= 0.1f;
    // Both baselines move on with each sample, because each look-up measures only since the
    // previous one.
    busy_before = busy_after;
    wall_before = wall_after;
  }
  EXPECT_TRUE(seen_one_core) << "last figure " << figure << " cores";
  // A successful look-up publishes nothing.
  EXPECT_TRUE(recording.events.empty());
}

TEST(WdSystem, IdleProcessUsesAboutNoProcessor) {
  TempDir dir;
  auto child = TestChild::start({"--announce", dir.path().string()});
  RecordingSystem recording;
  auto id = announced(dir.path(), child.pid());
  // The first look-up only primes the interval; the second one measures the idle second in
  // between.
  ASSERT_TRUE(find_watched_process(recording.system, id));
  std::this_thread::sleep_for(1s);
  auto process = find_watched_process(recording.system, id);
  ASSERT_TRUE(process.has_value());
  EXPECT_LT(cores(*process), 0.2f);
}

TEST(WdSystem, ZombieIsNotAlive) {
  TempDir dir;
  auto parent = TestChild::start({"--spawn-zombie"});
  auto zombie = parent.zombie_pid();
  ASSERT_TRUE(zombie.has_value());
  // The parent has not reaped its child, so the child stays a zombie with a pid that can be looked
  // up.
  EXPECT_TRUE(process_is_alive(static_cast<std::uint32_t>(parent.pid())));
  EXPECT_FALSE(process_is_alive(static_cast<std::uint32_t>(*zombie)));

  RecordingSystem recording;
  auto id = announced(dir.path(), *zombie);
  // The file exists, so only the zombie state can make the look-up fail.
  dir.touch(id.key());
  EXPECT_FALSE(find_watched_process(recording.system, id).has_value());
  kill_process(recording.system, id.pid);
  EXPECT_TRUE(recording.signalled.empty());
  // The look-up and the kill together publish a single error naming the process key.
  EXPECT_EQ(recording.error_reasons(), std::vector<std::string>{"could not find process " + id.key()});
}

// The kernel shows the leader of a process whose main thread has ended as a zombie;
// the process runs on in its other threads and is supervised as a whole.
TEST(WdSystem, AProcessWhoseMainThreadEndedIsWatchedWholeAndKilledWhole) {
  TempDir dir;
  auto child = TestChild::start({"--end-main", "--burn", "1", "--hold-mb", "64", "--announce", dir.path().string()});
  RecordingSystem recording;
  auto id = announced(dir.path(), child.pid());
  // Only the leader is a zombie here; the whole process still counts as alive.
  EXPECT_TRUE(process_is_alive(id.pid));

  auto first = find_watched_process(recording.system, id);
  ASSERT_TRUE(first.has_value());
  EXPECT_GE(first->memory, 64 * kMiB / 1000);
  EXPECT_LE(first->memory, 64 * kMiB / 1000 + 48'000);
  // The burner is not the leader: its time counts all the same.
  float figure = 0;
  for (auto until = std::chrono::steady_clock::now() + 60s; figure < 0.1f && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1s);
    auto process = find_watched_process(recording.system, id);
    ASSERT_TRUE(process.has_value());
    ASSERT_LE(cores(*process), 1.5f);
    figure = cores(*process);
  }
  EXPECT_GE(figure, 0.1f);
  // The whole process passes a refresh as alive, so clean-up keeps its file.
  auto refreshed = refresh_processes(recording.system, {id});
  ASSERT_EQ(refreshed.alive.size(), 1u);
  remove_old_monitoring_files(dir.path(), {refreshed.alive[0].process_identifier.file});
  EXPECT_TRUE(fs::exists(id.file));
  EXPECT_TRUE(recording.events.empty());

  // The real SIGKILL sender replaces the recorder, so the child's exit status can be checked.
  recording.system.signal_kill = send_sigkill;
  kill_process(recording.system, id.pid);
  int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(WdSystem, KillEndsTheVerifiedProcessWithSigkill) {
  TempDir dir;
  auto child = TestChild::start({"--announce", dir.path().string()});
  WdSystem system;
  init_cpu_multiplier(system);
  // The publish hook is replaced with a no-op, while the default kill hook stays in place; the
  // test shows that it ends the child with SIGKILL.
  system.publish = [](AnalyticsEvent) {};
  auto id = announced(dir.path(), child.pid());
  // The kill acts on the process that this look-up verified.
  ASSERT_TRUE(find_watched_process(system, id).has_value());

  kill_process(system, id.pid);
  int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(WdSystem, RefusedPidsAreNeverSignalled) {
  TempDir dir;
  auto pid_max = platform::kernel_pid_max();
  ASSERT_TRUE(pid_max.has_value());
  // The refused pids are 0, init, the test process itself, one above the kernel's pid limit, and
  // the largest 32-bit value.
  const std::uint32_t refused[] = {0, 1, static_cast<std::uint32_t>(::getpid()), *pid_max + 1, 4294967295u};
  RecordingSystem recording;
  std::vector<std::string> expected;
  for (std::uint32_t pid : refused) {
    ProcessIdentifier id{"Quorent.exe", pid, {}};
    // Each pid gets an existing file, so the refusal comes from the pid alone.
    id.file = dir.touch(id.key());
    EXPECT_FALSE(process_is_alive(pid)) << pid;
    EXPECT_FALSE(find_watched_process(recording.system, id).has_value()) << pid;
    kill_process(recording.system, pid);
    expected.push_back("could not find process " + id.key());
  }
  EXPECT_TRUE(recording.signalled.empty());
  // A refused pid never gets a table entry.
  EXPECT_TRUE(recording.system.process_tables.empty());
  EXPECT_EQ(recording.error_reasons(), expected);
}

TEST(WdSystem, OnlyTheAnnouncerIsSignalledNotAReusedPid) {
  struct Case {
    const char* what;
    std::chrono::seconds file_age;  // how long before now the file was last touched
    bool announcer;
  };
  // A file last touched before the process started cannot be its announcement: the
  // pid belonged to another process then.
  const Case cases[] = {{"fresh file", 0s, true}, {"file older than the process", 60s, false}};
  for (const auto& c : cases) {
    TempDir dir;
    auto child = TestChild::start({"--announce", dir.path().string(), "--touch-ms", "0"});
    auto id = announced(dir.path(), child.pid());
    // Setting the file time back 60 s puts it before the child's start, so the pid looks reused.
    set_modified_relative(id.file, -c.file_age);
    RecordingSystem recording;

    EXPECT_EQ(find_watched_process(recording.system, id).has_value(), c.announcer) << c.what;
    kill_process(recording.system, id.pid);
    EXPECT_EQ(recording.signalled, c.announcer ? std::vector<pid_t>{child.pid()} : std::vector<pid_t>{})
        << c.what;
    // The kill hook only records, so the child survives in both cases.
    EXPECT_TRUE(process_is_alive(static_cast<std::uint32_t>(child.pid()))) << c.what;

    // The clean-up treats a reused pid's file as dead.
    auto refreshed = refresh_processes(recording.system, {id});
    std::vector<fs::path> alive_paths;
    for (const auto& process : refreshed.alive) alive_paths.push_back(process.process_identifier.file);
    // Clean-up deletes any monitoring file whose path is not in the alive list.
    remove_old_monitoring_files(dir.path(), alive_paths);
    EXPECT_EQ(fs::exists(id.file), c.announcer) << c.what;
  }
}

TEST(WdSystem, StartTimeSlackIsAFewMillisecondsNotSeconds) {
  using std::chrono::system_clock;
  const auto announced = system_clock::time_point(std::chrono::seconds(1'700'000'000));
  struct Case {
    system_clock::duration started_after_announcement;
    bool announcer;
  };
  // Cases run from a start long before the announcement through to 2 s after it. The slack bound
  // itself counts as the announcer, and one microsecond past it does not.
  const Case cases[] = {{-1h, true},
                        {0ms, true},
                        {kStartTimeSlack, true},
                        {kStartTimeSlack + 1us, false},
                        {150ms, false},
                        {2s, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(started_before_announcement(announced + c.started_after_announcement, announced), c.announcer)
        << std::chrono::duration_cast<std::chrono::microseconds>(c.started_after_announcement).count() << " us";
  }
  EXPECT_LE(kStartTimeSlack, 100ms);
}

// A pid reused shortly after its announcer died: the file predates the new process's
// start by more than the slack, so it is not taken for the announcer.
TEST(WdSystem, AFileOlderThanTheRecordedStartTimeIsNotTheAnnouncement) {
  struct Case {
    std::chrono::milliseconds file_before_start;
    bool announcer;
  };
  // A negative value means the file was touched after the start. A file 200 ms or more before the
  // start lies beyond a slack of at most 100 ms.
  const Case cases[] = {{-500ms, true}, {0ms, true}, {200ms, false}, {1500ms, false}};
  TempDir dir;
  auto child = TestChild::start({"--announce", dir.path().string(), "--touch-ms", "0"});
  auto stat = platform::read_proc_stat(child.pid());
  ASSERT_TRUE(stat.has_value());
  // The start time comes from the child's own `/proc` stat, which is the same record the look-up
  // compares against.
  auto started = platform::process_start_time(*stat);
  for (const auto& c : cases) {
    auto id = announced(dir.path(), child.pid());
    testing::set_modified_at(id.file, started - c.file_before_start);
    RecordingSystem recording;
    EXPECT_EQ(find_watched_process(recording.system, id).has_value(), c.announcer) << c.file_before_start.count();
    // The time the scan reads decides the same way.
    auto scanned = scan_base_dir(dir.path());
    ASSERT_EQ(scanned.size(), 1u);
    ASSERT_TRUE(scanned[0].modified.has_value());
    EXPECT_EQ(find_watched_process(recording.system, scanned[0]).has_value(), c.announcer)
        << c.file_before_start.count();
  }
}

// No descriptor is kept between look-ups: the kill takes a handle of its own and
// checks that it still names the process that was verified.
TEST(WdSystem, KillHandleOnlyForTheSameProcess) {
  TempDir dir;
  auto child = TestChild::start({"--announce", dir.path().string()});
  auto stat = platform::read_proc_stat(child.pid());
  ASSERT_TRUE(stat.has_value());
  auto pid = static_cast<std::uint32_t>(child.pid());
  EXPECT_TRUE(open_same_process(pid, stat->start_ticks).has_value());
  // A handle is returned only when the start ticks match exactly; one tick off, or another pid
  // with these ticks, gives none.
  EXPECT_FALSE(open_same_process(pid, stat->start_ticks + 1).has_value());
  EXPECT_FALSE(open_same_process(static_cast<std::uint32_t>(::getpid()), stat->start_ticks).has_value());

  RecordingSystem recording;
  ASSERT_TRUE(find_watched_process(recording.system, announced(dir.path(), child.pid())).has_value());
  // Killing and reaping the child frees its pid, so the kill's own check no longer finds the
  // verified process and nothing is signalled.
  child.kill_and_wait();
  kill_process(recording.system, pid);
  EXPECT_TRUE(recording.signalled.empty());
}

TEST(WdSystem, TablesOfPidsNoLongerScannedAreDropped) {
  TempDir dir;
  auto first = TestChild::start({"--announce", dir.path().string()});
  auto second = TestChild::start({"--announce", dir.path().string()});
  RecordingSystem recording;
  refresh_processes(recording.system, scan_base_dir(dir.path()));
  EXPECT_EQ(recording.system.process_tables.size(), 2u);

  // The process deleted its own file but still runs.
  fs::remove(dir.path() / (std::to_string(first.pid()) + "-Quorent.exe"));
  auto pass = refresh_processes(recording.system, scan_base_dir(dir.path()));
  EXPECT_EQ(pass.alive.size(), 1u);
  EXPECT_EQ(pass.gone.size(), 1u);
  EXPECT_FALSE(recording.system.process_tables.contains(static_cast<std::uint32_t>(first.pid())));
  EXPECT_TRUE(recording.system.process_tables.contains(static_cast<std::uint32_t>(second.pid())));
  // Without a table the kill has nothing verified to signal.
  kill_process(recording.system, static_cast<std::uint32_t>(first.pid()));
  EXPECT_TRUE(recording.signalled.empty());
}

TEST(WdSystem, RefreshReportsGoneProcessesOnce) {
  TempDir dir;
  auto first = TestChild::start({"--announce", dir.path().string()});
  // The hyphen in this name checks that the scan does not cut the file name at a later hyphen.
  auto second = TestChild::start({"--announce", dir.path().string(), "--name", "Quorent-deep.exe"});
  RecordingSystem recording;
  auto ids = scan_base_dir(dir.path());
  ASSERT_EQ(ids.size(), 2u);

  auto pass1 = refresh_processes(recording.system, ids);
  EXPECT_EQ(pass1.alive.size(), 2u);
  EXPECT_TRUE(pass1.gone.empty());

  first.kill_and_wait();
  auto pass2 = refresh_processes(recording.system, scan_base_dir(dir.path()));
  ASSERT_EQ(pass2.alive.size(), 1u);
  EXPECT_EQ(pass2.alive[0].process_identifier.pid, static_cast<std::uint32_t>(second.pid()));
  // The two-hyphen file keeps its real path.
  EXPECT_EQ(pass2.alive[0].process_identifier.file.filename(),
            std::to_string(second.pid()) + "-Quorent-deep.exe");
  ASSERT_EQ(pass2.gone.size(), 1u);
  EXPECT_EQ(pass2.gone[0].pid, static_cast<std::uint32_t>(first.pid()));
  EXPECT_EQ(pass2.gone[0].file, dir.path() / (std::to_string(first.pid()) + "-Quorent.exe"));
  EXPECT_FALSE(recording.system.process_tables.contains(pass2.gone[0].pid));
  // Losing the process publishes exactly one error, which names the gone key.
  EXPECT_EQ(recording.error_reasons(),
            std::vector<std::string>{"could not find process " + pass2.gone[0].key()});

  // The third pass reports nothing gone, so a dead process is reported in only one pass.
  auto pass3 = refresh_processes(recording.system, scan_base_dir(dir.path()));
  EXPECT_EQ(pass3.alive.size(), 1u);
  EXPECT_TRUE(pass3.gone.empty());
}

TEST(WdSystem, DebugFormOfAProcess) {
  // The file path is not printed. A whole float keeps one decimal place, as `25.0`, and a fraction
  // prints as it is, as `0.5`.
  WdProcess process{{"Quorent.exe", 42, {}}, 8, 25.0f, 1234};
  EXPECT_EQ(debug_form(process),
            R"(WdProcess { process_identifier: ProcessIdentifier { name: "Quorent.exe", pid: 42 }, )"
            R"(cpu_multiplier: 8, cpu: 25.0, memory: 1234 })");
  process.cpu = 0.5f;
  EXPECT_NE(debug_form(process).find("cpu: 0.5,"), std::string::npos);
}

}  // namespace
}  // namespace quorent::watchdog_server
