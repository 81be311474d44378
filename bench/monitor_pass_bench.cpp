// One monitor pass over N live supervised processes: wall time per pass, the
// watchdog's own processor time per pass, and resident memory over a long run.
//
// The supervised processes are idle wd_test_child helpers that touch their monitoring
// files; a pass over them looks every one up, samples it and keeps it. Nothing is
// killed (normal settings: a fresh file, little memory, a grace period), and events
// go to a counting sink instead of the event bus.

#include <time.h>
#include <unistd.h>

#include <cstdlib>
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

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  quorent::watchdog_server::ChildPool::release();
  return 0;
}
