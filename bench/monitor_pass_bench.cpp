// One monitor pass over N live supervised processes: wall time per pass, the
// watchdog's own processor time per pass, and resident memory over a long run; and
// the floor a pass is measured against, run side by side over the same processes.
//
// The floor is the least any pass must do: one listing of the monitoring directory,
// and per supervised process one pidfd_open, one read of /proc/<pid>/stat, one of
// /proc/<pid>/status and one fstatat of its file.
//
// `monitor_pass_bench --steady-passes N K` (or `--floor-passes N K`) skips the
// benchmarks: it starts N helpers, runs warm-up passes, prints "ready", waits for a
// line on standard input, runs K passes, prints "done" and waits for another line.
// bench/syscalls_per_pass.sh attaches `strace -c -f` in between.
//
// The supervised processes are idle wd_test_child helpers that touch their monitoring
// files; a pass over them looks every one up, samples it and keeps it. Nothing is
// killed (normal settings: a fresh file, little memory, a grace period), and events
// go to a counting sink instead of the event bus.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <iostream>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "analytics/analytics_metrics.h"
#include "test_support/wd_test_child.h"
#include "watchdog_server/monitor_loop.h"
#include "watchdog_server/wd_analytics.h"

namespace quorent::watchdog_server {
namespace {

namespace fs = std::filesystem;

// Helpers announced once in a pool directory; each benchmark's monitoring directory
// holds hard links to the first N announcements, so touching the pool's file keeps
// the link fresh too.
class ChildPool {
 public:
  static ChildPool& get() {
    if (pool_ == nullptr) pool_ = new ChildPool;
    return *pool_;
  }
  // Ends the helpers and removes the directories; the pool may not be used after.
  static void release() {
    if (pool_ == nullptr) return;
    pool_->children_.clear();
    std::error_code ignored;
    fs::remove_all(pool_->root_, ignored);
  }

  fs::path monitoring_dir_with(std::size_t count) {
    while (children_.size() < count) {
      children_.push_back(test_support::TestChild::start({"--announce", pool_dir_.string()}));
    }
    auto dir = root_ / ("monitoring-" + std::to_string(count));
    if (!fs::exists(dir)) {
      fs::create_directory(dir);
      for (std::size_t i = 0; i < count; ++i) {
        auto name = std::to_string(children_[i].pid()) + "-Quorent.exe";
        fs::create_hard_link(pool_dir_ / name, dir / name);
      }
    }
    return dir;
  }

 private:
  ChildPool() {
    std::string pattern = (fs::temp_directory_path() / "wd-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    pool_dir_ = root_ / "pool";
    fs::create_directory(pool_dir_);
  }

  static inline ChildPool* pool_ = nullptr;
  fs::path root_;
  fs::path pool_dir_;
  std::vector<test_support::TestChild> children_;
};

void install_recorder_once() {
  static const bool installed = [] {
    analytics::install_metrics_recorder(*METRICS_REGISTRY());
    return true;
  }();
  (void)installed;
}

std::unique_ptr<MonitorState> supervising(std::size_t children, std::shared_ptr<std::uint64_t> events) {
  install_recorder_once();
  auto state = std::make_unique<MonitorState>(MonitorSettings::normal());
  state->monitoring_dir = [dir = ChildPool::get().monitoring_dir_with(children)] { return dir; };
  state->system.publish = [events](AnalyticsEvent) { ++*events; };
  state->system.signal_kill = [](const platform::ProcessHandle&) {};
  return state;
}

double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  }
  return 0;
}

// Reads a /proc file with one call into a buffer larger than it.
bool read_small(const char* path) {
  char buffer[4096];
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t got = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  benchmark::DoNotOptimize(buffer);
  return got > 0;
}

// The floor pass; returns the processes it found.
std::size_t floor_pass(const fs::path& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return 0;
  int dir_fd = ::dirfd(listing);
  std::size_t found = 0;
  char path[64];
  while (dirent* entry = ::readdir(listing)) {
    std::uint32_t pid = 0;
    const char* name = entry->d_name;
    auto [end, ec] = std::from_chars(name, name + std::strlen(name), pid);
    if (ec != std::errc{} || *end != '-') continue;
    long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    if (pidfd < 0) continue;
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    bool ok = read_small(path);
    std::snprintf(path, sizeof path, "/proc/%u/status", pid);
    ok = read_small(path) && ok;
    struct stat info {};
    ok = ::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && ok;
    ::close(static_cast<int>(pidfd));
    if (ok) ++found;
  }
  ::closedir(listing);
  return found;
}

void BM_Floor(benchmark::State& bench) {
  auto children = static_cast<std::size_t>(bench.range(0));
  auto dir = ChildPool::get().monitoring_dir_with(children);
  for (auto _ : bench) {
    if (floor_pass(dir) != children) bench.SkipWithError("the floor did not find every child");
  }
  bench.counters["children"] = static_cast<double>(children);
}
BENCHMARK(BM_Floor)
    ->Arg(10)
    ->Arg(100)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Processor time of the calling thread, in microseconds: unlike wall time, it does not
// count the time a loaded machine keeps the thread waiting.
double thread_cpu_us() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// The pass and the floor alternately over the same processes, so that both see the
// same machine: the median processor time of each, their ratio, and the pass's cost
// per process.
void BM_PassOverFloor(benchmark::State& bench) {
  auto children = static_cast<std::size_t>(bench.range(0));
  auto events = std::make_shared<std::uint64_t>(0);
  auto state = supervising(children, events);
  monitor_pass(*state);
  auto dir = ChildPool::get().monitoring_dir_with(children);
  std::vector<double> pass_us;
  std::vector<double> floor_us;
  for (auto _ : bench) {
    double t0 = thread_cpu_us();
    floor_pass(dir);
    double t1 = thread_cpu_us();
    monitor_pass(*state);
    double t2 = thread_cpu_us();
    floor_us.push_back(t1 - t0);
    pass_us.push_back(t2 - t1);
  }
  auto median = [](std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
  };
  double pass = median(pass_us);
  double floor = median(floor_us);
  bench.counters["pass_us"] = pass;
  bench.counters["floor_us"] = floor;
  bench.counters["pass_over_floor"] = pass / floor;
  bench.counters["pass_us_per_process"] = pass / static_cast<double>(children);
  if (*events != children) bench.SkipWithError("a pass published events in a steady state");
}
BENCHMARK(BM_PassOverFloor)
    ->Arg(10)
    ->Arg(100)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

void BM_MonitorPass(benchmark::State& bench) {
  auto children = static_cast<std::size_t>(bench.range(0));
  auto events = std::make_shared<std::uint64_t>(0);
  auto state = supervising(children, events);
  monitor_pass(*state);  // first sight: watch events, new samplers
  if (*events != children) bench.SkipWithError("not every child was watched");

  double cpu_before = process_cpu_seconds();
  for (auto _ : bench) monitor_pass(*state);
  double cpu = process_cpu_seconds() - cpu_before;

  bench.counters["watchdog_cpu_ms_per_pass"] =
      benchmark::Counter(cpu * 1e3 / static_cast<double>(bench.iterations()));
  bench.counters["children"] = static_cast<double>(children);
  if (*events != children) bench.SkipWithError("a pass published events in a steady state");
}
BENCHMARK(BM_MonitorPass)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Resident memory of the watchdog over 1,000 passes: after 100 passes every
// per-process structure exists, so the rest must not grow.
void BM_ResidentAfterPasses(benchmark::State& bench) {
  auto children = static_cast<std::size_t>(bench.range(0));
  auto events = std::make_shared<std::uint64_t>(0);
  auto state = supervising(children, events);
  double settled = 0;
  double last = 0;
  for (auto _ : bench) {
    for (int pass = 1; pass <= 1000; ++pass) {
      monitor_pass(*state);
      if (pass == 100) settled = resident_kib();
    }
    last = resident_kib();
  }
  bench.counters["rss_kib_after_100"] = settled;
  bench.counters["rss_kib_after_1000"] = last;
  bench.counters["rss_growth_kib"] = last - settled;
}
BENCHMARK(BM_ResidentAfterPasses)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorent::watchdog_server

namespace quorent::watchdog_server {
namespace {

// The passes a system-call count is taken over (see the top of the file).
int run_probe(bool floor, std::size_t children, std::size_t passes) {
  auto events = std::make_shared<std::uint64_t>(0);
  auto state = supervising(children, events);
  auto dir = ChildPool::get().monitoring_dir_with(children);
  for (int i = 0; i < 5; ++i) floor ? (void)floor_pass(dir) : monitor_pass(*state);
  std::string line;
  std::cout << "ready" << std::endl;
  std::getline(std::cin, line);
  for (std::size_t i = 0; i < passes; ++i) floor ? (void)floor_pass(dir) : monitor_pass(*state);
  std::cout << "done" << std::endl;
  std::getline(std::cin, line);
  state.reset();
  ChildPool::release();
  return 0;
}

}  // namespace
}  // namespace quorent::watchdog_server

int main(int argc, char** argv) {
  if (argc == 4 && (std::string(argv[1]) == "--steady-passes" || std::string(argv[1]) == "--floor-passes")) {
    return quorent::watchdog_server::run_probe(std::string(argv[1]) == "--floor-passes",
                                               std::stoul(argv[2]), std::stoul(argv[3]));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  quorent::watchdog_server::ChildPool::release();
  return 0;
}
