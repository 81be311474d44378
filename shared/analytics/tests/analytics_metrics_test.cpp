/*
 * Tests for the metrics registry, recorder and poller, and for the keyed hash. A fixture shares
 * one MetricsRegistry between a recorder and a poller that accepts every key; report() returns
 * what the poller writes into an empty object. The tests check several behaviours together:
 * histogram values also feed a label-free .total counter; reported properties follow a set order;
 * a report empties what it took; and filtered-out keys keep accumulating. Further tests cover
 * concurrent recording, installation of the process-wide recorder, behaviour on poisoned locks,
 * and the hash's outputs for fixed inputs.
 */
#include "analytics/analytics_metrics.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "application/fatal_stop.h"
#include "application/thread.h"
#include "keyed_hash.h"

namespace quorent::analytics {
namespace {

using ::testing::ElementsAre;
using ::testing::ExitedWithCode;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Also serves as counter()'s answer for an absent key.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Names come in the map's own iteration order; the ordering tests below depend on it.
std::vector<std::string> names_of(const JsonMap& properties) {
  std::vector<std::string> names;
  for (const auto& item : properties.items()) names.push_back(item.key());
  return names;
}

// from + count must not exceed all.size(); the tests assert the total size before slicing.
std::vector<std::string> range(const std::vector<std::string>& all, std::size_t from, std::size_t count) {
  return {all.begin() + static_cast<long>(from), all.begin() + static_cast<long>(from + count)};
}

std::uint64_t counter(MetricsRegistry& registry, const MetricKey& key) {
  auto counters = registry.counters.lock();
  auto found = counters->find(key);
  // Returning kMax for an absent key lets a test tell an existing counter of 0 from none at all.
  return found == counters->end() ? kMax : found->second;
}

class Metrics : public ::testing::Test {
 protected:
  // The threadsafe style re-runs the test binary for each death test, which these tests need
  // because they spawn threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  JsonMap report() const {
    JsonMap properties = JsonMap::object();
    poller.metrics_properties(properties);
    return properties;
  }

  std::shared_ptr<MetricsRegistry> registry = std::make_shared<MetricsRegistry>();
  // Declared after registry, which it references, so it is constructed after it.
  MetricsRecorder recorder{*registry};
  MetricsPoller poller{registry, MetricsFilter::all()};
};

TEST_F(Metrics, HistogramValuesFeedALabelFreeTotalThatSumsThem) {
  MetricKey first("wd.agg.cpu", {{"host", "a"}, {"core", "1"}});
  MetricKey reordered("wd.agg.cpu", {{"core", "1"}, {"host", "a"}});
  recorder.record_histogram(first, 0);
  EXPECT_EQ(counter(*registry, MetricKey("wd.agg.cpu.total")), 0u) << "recording 0 creates the total";
  recorder.record_histogram(first, 5);
  recorder.record_histogram(reordered, 7);
  // The very counter that the histograms feed, reached directly.
  recorder.increment_counter(MetricKey("wd.agg.cpu.total"), 100);

  // 0 + 5 + 7 from the histograms plus 100 added directly gives 112.
  EXPECT_EQ(counter(*registry, MetricKey("wd.agg.cpu.total")), 112u);
  auto histograms = registry->histograms.lock();
  ASSERT_EQ(histograms->size(), 2u) << "labels in another order make another key";
  EXPECT_EQ(histograms->at(first).total_count(), 2u);
  EXPECT_EQ(histograms->at(reordered).total_count(), 1u);
}

TEST_F(Metrics, TotalWrapsAndTheLargestValueIsCounted) {
  // Adding 2 to the largest uint64 wraps modulo 2^64 to 1, while the histogram still counts both
  // values.
  recorder.record_histogram(MetricKey("wd.agg.mem"), kMax);
  recorder.record_histogram(MetricKey("wd.agg.mem"), 2);
  EXPECT_EQ(counter(*registry, MetricKey("wd.agg.mem.total")), 1u);
  EXPECT_EQ(registry->histograms.lock()->at(MetricKey("wd.agg.mem")).total_count(), 2u);
}

// The heartbeat's report of the three aggregates: totals first, then each
// histogram's count followed by its six quantiles; then the registry starts over.
TEST_F(Metrics, ReportTakesEverythingOutInItsOrder) {
  // The values 1..100 sum to 5050, the expected proc_amount total.
  for (std::uint64_t v = 1; v <= 100; ++v) recorder.record_histogram(MetricKey("wd.agg.proc_amount"), v);
  recorder.record_histogram(MetricKey("wd.agg.cpu"), 5000);
  recorder.record_histogram(MetricKey("wd.agg.mem"), 64);

  JsonMap properties = report();
  auto names = names_of(properties);
  // 3 totals plus 3 histograms of 1 count and 6 quantiles each: 3 + 3 * 7 = 24.
  ASSERT_EQ(names.size(), 24u);
  EXPECT_THAT(range(names, 0, 3),
              UnorderedElementsAre("wd.agg.proc_amount.total", "wd.agg.cpu.total", "wd.agg.mem.total"));
  std::set<std::string> histograms_seen;
  // The count names sit at positions 3, 10 and 17.
  for (std::size_t group = 3; group < 24; group += 7) {
    const std::string& count_name = names[group];
    ASSERT_TRUE(count_name.ends_with(".count")) << count_name;
    // Strips the 6 characters of ".count".
    std::string name = count_name.substr(0, count_name.size() - 6);
    histograms_seen.insert(name);
    EXPECT_THAT(range(names, group + 1, 6),
                UnorderedElementsAre(name + ".min", name + ".p50", name + ".p90", name + ".p99", name + ".p999",
                                     name + ".max"));
  }
  EXPECT_THAT(histograms_seen, UnorderedElementsAre("wd.agg.proc_amount", "wd.agg.cpu", "wd.agg.mem"));

  auto expect = [&](const std::string& name, std::uint64_t value) {
    ASSERT_TRUE(properties.at(name).is_number_unsigned()) << name;
    EXPECT_EQ(properties.at(name).get<std::uint64_t>(), value) << name;
  };
  expect("wd.agg.proc_amount.total", 5050);
  expect("wd.agg.cpu.total", 5000);
  expect("wd.agg.mem.total", 64);
  // Quantiles come back at the histogram's resolution: the lone 5000 reads exactly at min, but
  // 5003 at p50 through max.
  const std::vector<std::pair<std::string, std::vector<std::uint64_t>>> summaries = {
      {"wd.agg.proc_amount", {100, 1, 50, 90, 99, 100, 100}},
      {"wd.agg.cpu", {1, 5000, 5003, 5003, 5003, 5003, 5003}},
      {"wd.agg.mem", {1, 64, 64, 64, 64, 64, 64}},
  };
  for (const auto& [name, values] : summaries) {
    std::size_t i = 0;
    for (const char* suffix : {".count", ".min", ".p50", ".p90", ".p99", ".p999", ".max"}) expect(name + suffix, values[i++]);
  }

  // The first report took everything out, so nothing is left to write.
  EXPECT_THAT(names_of(report()), IsEmpty()) << "a report with nothing recorded since adds nothing";

  recorder.record_histogram(MetricKey("wd.agg.cpu"), 3);
  JsonMap again = report();
  EXPECT_EQ(again.at("wd.agg.cpu.total"), 3u) << "a reported total starts over from 0";
  EXPECT_EQ(again.at("wd.agg.cpu.count"), 1u);
}

TEST_F(Metrics, CountersThenGaugesThenHistogramsWithSignedGauges) {
  // Recorded as histogram, gauge, counter, yet reported as counters and totals first, then gauges,
  // then histograms.
  recorder.record_histogram(MetricKey("h"), 1);
  recorder.update_gauge(MetricKey("g"), 12);
  recorder.update_gauge(MetricKey("g"), -5);
  recorder.increment_counter(MetricKey("c"), 2);

  JsonMap properties = report();
  auto names = names_of(properties);
  ASSERT_EQ(names.size(), 10u);
  EXPECT_THAT(range(names, 0, 2), UnorderedElementsAre("h.total", "c"));
  EXPECT_EQ(names[2], "g");
  // A gauge keeps the last value written, and a negative one stays a signed integer in the JSON.
  EXPECT_TRUE(properties.at("g").is_number_integer() && !properties.at("g").is_number_unsigned());
  EXPECT_EQ(properties.at("g").get<std::int64_t>(), -5);
  EXPECT_EQ(names[3], "h.count");
}

// Labels play no part in property names: the entries collapse into one property,
// written in the place of the first, holding the value written last.
TEST_F(Metrics, SameNameWithOtherLabelsGivesOneProperty) {
  recorder.record_histogram(MetricKey("h", {{"a", "1"}}), 1);
  recorder.record_histogram(MetricKey("h", {{"a", "2"}}), 2);
  JsonMap properties = {{"h.count", "from the event"}, {"other", 1}};
  poller.metrics_properties(properties);

  auto names = names_of(properties);
  // h.count reuses the event's slot: h.count, other, h.total, then min, p50, p90, p99, p999 and
  // max make 9.
  EXPECT_EQ(names.size(), 9u);
  EXPECT_EQ(range(names, 0, 3), (std::vector<std::string>{"h.count", "other", "h.total"}));
  // Both labelled entries feed the same h.total: 1 + 2 = 3.
  EXPECT_EQ(properties.at("h.total"), 3u) << "one shared total";
  EXPECT_EQ(properties.at("h.count"), 1u);
  std::uint64_t min = properties.at("h.min");
  // Which entry is written last depends on the registry's map order, so either value may appear.
  EXPECT_TRUE(min == 1 || min == 2) << min;
  EXPECT_THAT(*registry->histograms.lock(), IsEmpty()) << "both entries are taken out";
}

TEST_F(Metrics, FilterLeavesRefusedEntriesToAccumulate) {
  // Accepts only keys whose names start with "wd.".
  MetricsPoller only_watchdog(registry, MetricsFilter([](const MetricKey& key) { return key.name.starts_with("wd."); }));
  recorder.record_histogram(MetricKey("wd.agg.cpu"), 4);
  recorder.increment_counter(MetricKey("other"), 1);

  JsonMap first = JsonMap::object();
  only_watchdog.metrics_properties(first);
  EXPECT_THAT(names_of(first), UnorderedElementsAre("wd.agg.cpu.total", "wd.agg.cpu.count", "wd.agg.cpu.min",
                                                    "wd.agg.cpu.p50", "wd.agg.cpu.p90", "wd.agg.cpu.p99",
                                                    "wd.agg.cpu.p999", "wd.agg.cpu.max"));
  recorder.increment_counter(MetricKey("other"), 1);
  // The refused counter stayed in the registry and gained 1 + 1 = 2 before the unfiltered poller
  // reported it.
  EXPECT_EQ(report(), (JsonMap{{"other", 2}}));
}

// Reports taken while another thread records neither lose nor repeat a value.
TEST_F(Metrics, ReportsDuringRecordingAccountForEveryValueOnce) {
  // The values sum to 20000 * 20001 / 2 = 200010000, which all reports together must add up to
  // exactly.
  constexpr std::uint64_t kValues = 20000;
  std::atomic<bool> done = false;
  std::thread recording = application::spawn_thread("recording", [&] {
    for (std::uint64_t v = 1; v <= kValues; ++v) recorder.record_histogram(MetricKey("wd.agg.cpu"), v);
    done = true;
  });
  std::uint64_t total = 0;
  std::uint64_t count = 0;
  auto take = [&] {
    JsonMap properties = report();
    total += properties.value("wd.agg.cpu.total", std::uint64_t{0});
    count += properties.value("wd.agg.cpu.count", std::uint64_t{0});
  };
  while (!done) take();
  recording.join();
  // One last report after the join collects whatever was recorded after the loop's final take.
  take();
  EXPECT_EQ(total, kValues * (kValues + 1) / 2);
  EXPECT_EQ(count, kValues);
}

TEST(QuantileLabels, AreTheSixSummaries) {
  EXPECT_THAT(quantile_labels(), ElementsAre(Pair("min", 0.0), Pair("p50", 0.5), Pair("p90", 0.9), Pair("p99", 0.99),
                                             Pair("p999", 0.999), Pair("max", 1.0)));
}

TEST_F(Metrics, ObserverReportsOnlyOnItsOwnKind) {
  MetricsObserver observer("wd_heartbeat", std::make_shared<MetricsPoller>(registry, MetricsFilter::all()));
  EXPECT_EQ(observer.name(), "MetricsObserver");
  // Only an exact match is accepted: case, a trailing space, a prefix, an empty kind and even
  // "wildcard" are all refused.
  for (const char* other : {"wd_kill", "WD_HEARTBEAT", "wd_heartbeat ", "wd_heartbea", "", "wildcard"}) {
    EXPECT_FALSE(observer.accepts(other)) << other;
  }
  EXPECT_TRUE(observer.accepts("wd_heartbeat"));

  recorder.record_histogram(MetricKey("wd.agg.proc_amount"), 2);
  JsonMap untouched = JsonMap::object();
  observer.obfuscated_properties_provider()->provide(untouched, JsonMap::object());
  EXPECT_THAT(names_of(untouched), IsEmpty());
  EXPECT_EQ(registry->histograms.lock()->size(), 1u) << "the obfuscated provider takes nothing out";

  auto provider = observer.properties_provider();
  JsonMap properties = JsonMap::object();
  provider->provide(properties, JsonMap{{"ignored", true}});
  // One total, one count and six quantiles for the single histogram: 8 properties.
  EXPECT_EQ(properties.size(), 8u);
  EXPECT_EQ(properties.at("wd.agg.proc_amount.p50"), 2u);
  // The total was taken out of the counters along with the histogram.
  EXPECT_THAT(*registry->counters.lock(), IsEmpty());
}

TEST_F(Metrics, FacilityRecordsOnlyThroughTheOneInstalledRecorder) {
  // Before a recorder is installed, the metrics calls leave the new registry untouched; afterwards
  // they reach it.
  EXPECT_EXIT(application::run_main([]() -> int {
                auto* registry = new MetricsRegistry;
                metrics::record_histogram(MetricKey("wd.agg.mem"), 5);
                if (!registry->histograms.lock()->empty() || !registry->counters.lock()->empty()) return 1;
                install_metrics_recorder(*registry);
                metrics::record_histogram(MetricKey("wd.agg.mem"), 5);
                metrics::increment_counter(MetricKey("wd.agg.mem.total"), 1);
                metrics::update_gauge(MetricKey("g"), -1);
                if (registry->histograms.lock()->size() != 1) return 2;
                // 5 fed from the histogram plus 1 added directly makes 6.
                if (registry->counters.lock()->at(MetricKey("wd.agg.mem.total")) != 6) return 3;
                if (registry->gauges.lock()->at(MetricKey("g")) != -1) return 4;
                return 0;
              }),
              ExitedWithCode(0), "");
  EXPECT_EXIT(application::run_main([]() -> int {
                auto* registry = new MetricsRegistry;
                install_metrics_recorder(*registry);
                // A second installation stops the process with exit code 101 and the unwrap
                // message.
                install_metrics_recorder(*registry);
                return 0;
              }),
              ExitedWithCode(101), "called `Result::unwrap\\(\\)` on an `Err` value");
}

// Writes only the stop's message text to stderr, with nothing appended.
void write_stop(const application::FatalStopInfo& info) {
  (void)!::write(STDERR_FILENO, info.message.data(), info.message.size());
}

// Leaves the lock poisoned by a thread that stopped while holding it; later stops
// write only their text.
template <typename T>
void poison(application::Mutex<T>& mutex) {
  // A silent hook while poisoning, so the deliberate stop prints nothing.
  application::set_panic_hook([](const application::FatalStopInfo&) {});
  application::spawn_thread("poisoner", [&] {
    auto guard = mutex.lock();
    application::fatal_stop("stopped while recording");
  }).join();
  application::set_panic_hook(write_stop);
  ASSERT_TRUE(mutex.is_poisoned());
}

TEST_F(Metrics, PoisonedCountersLoseTheValueSilently) {
  // The recorder's feed into the poisoned counters is dropped, but the histogram write still
  // happens.
  poison(registry->counters);
  recorder.increment_counter(MetricKey("c"), 1);
  recorder.record_histogram(MetricKey("h"), 7);
  EXPECT_EQ(registry->histograms.lock()->at(MetricKey("h")).total_count(), 1u);
}

TEST_F(Metrics, PoisonedGaugesOrHistogramsStopTheRecorder) {
  EXPECT_EXIT(application::run_main([&]() -> int {
                poison(registry->gauges);
                recorder.update_gauge(MetricKey("g"), 1);
                return 0;
              }),
              ExitedWithCode(101), "called `Result::unwrap\\(\\)` on an `Err` value");
  // The stop comes after the total was fed.
  EXPECT_EXIT(application::run_main([&]() -> int {
                poison(registry->histograms);
                // Counters are not poisoned here, so the hook can read the total of 7 fed before
                // the histogram lock failed.
                application::set_panic_hook([&](const application::FatalStopInfo& info) {
                  std::string seen = std::string(info.message) + " with total " +
                                     std::to_string(counter(*registry, MetricKey("h.total")));
                  (void)!::write(STDERR_FILENO, seen.data(), seen.size());
                });
                recorder.record_histogram(MetricKey("h"), 7);
                return 0;
              }),
              ExitedWithCode(101), "called `Result::unwrap\\(\\)` on an `Err` value with total 7");
}

TEST(KeyedHash, MatchesTheReferenceVectors) {
  // The reference key 00..0f over the messages 00, 00 01, ...; the round counts are
  // the only difference between this and the map's variant.
  detail::SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  std::string message;
  for (char c = 0; c < 16; ++c) message.push_back(c);
  // The lengths 0, 7, 8, 15 and 16 cover an empty input, a tail only, exactly one word, a word
  // plus a tail, and two words.
  EXPECT_EQ((detail::siphash<2, 4>(key, message.substr(0, 0))), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ((detail::siphash<2, 4>(key, message.substr(0, 7))), 0xab0200f58b01d137ULL);
  EXPECT_EQ((detail::siphash<2, 4>(key, message.substr(0, 8))), 0x93f5f5799a932462ULL);
  EXPECT_EQ((detail::siphash<2, 4>(key, message.substr(0, 15))), 0xa129ca6149be45e5ULL);
  EXPECT_EQ((detail::siphash<2, 4>(key, message.substr(0, 16))), 0x3f2acc7f57c29bdbULL);

  // A fixed key, so equal inputs hash alike within the test.
  MetricKeyHash hash(1, 2);
  EXPECT_EQ(hash(MetricKey("n", {{"k", "v"}})), hash(MetricKey("n", {{"k", "v"}})));
  // Without the text ends, "nk" + "v" and "n" + "kv" would feed the same bytes.
  EXPECT_NE(hash(MetricKey("n", {{"k", "v"}})), hash(MetricKey("n", {{"kv", ""}})));
}

}  // namespace
}  // namespace quorent::analytics
