/*
 * Tests the watchdog's analytics events: each kind's numeric code and wire text, fresh version-4
 * ids, property builders, the float-to-JSON handling of CPU values and the debug form. Heartbeat
 * tests run `heartbeat_loop` on a detached thread whose publisher records each event and its
 * arrival time in a shared `Beats`, waking the test through its condition variable. Once the
 * wanted number of beats is reached, the publisher blocks for good, so the loop publishes no more.
 * A last test checks that `METRICS_REGISTRY` hands every thread the same registry.
 */
#include "watchdog_server/wd_analytics.h"

#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "application/thread.h"

namespace quorent::watchdog_server {
namespace {

TEST(WatchdogEvents, KindsHaveTheirCodesAndWireTexts) {
  struct Case {
    WatchdogEventKind kind;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {WatchdogEventKind::Start, 0, "wd_start"},     {WatchdogEventKind::Kill, 1, "wd_kill"},
      {WatchdogEventKind::Watch, 2, "wd_watch"},     {WatchdogEventKind::Unwatch, 3, "wd_unwatch"},
      {WatchdogEventKind::ExitOnIdle, 4, "wd_exitOnIdle"},
      {WatchdogEventKind::Heartbeat, 5, "wd_heartbeat"},
      {WatchdogEventKind::Error, 6, "wd_error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.kind), c.code);
    auto event = new_watchdog_event(c.kind);
    EXPECT_EQ(event.kind, c.text);
    EXPECT_FALSE(event.flush_blocking);
    EXPECT_TRUE(event.properties.empty());
    EXPECT_TRUE(event.obfuscated_properties.empty());
    EXPECT_TRUE(event.context.empty());
  }
}

TEST(WatchdogEvents, IdsAreFreshVersionFourUuids) {
  auto first = new_watchdog_event(WatchdogEventKind::Watch);
  auto second = new_watchdog_event(WatchdogEventKind::Watch);
  // 36 characters are 32 hex digits plus hyphens at 8, 13, 18 and 23, the 8-4-4-4-12 layout.
  ASSERT_EQ(first.id.size(), 36u);
  for (std::size_t i = 0; i < first.id.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_EQ(first.id[i] == '-', hyphen) << first.id;
    if (!hyphen) {
      EXPECT_NE(std::string_view("0123456789abcdef").find(first.id[i]), std::string_view::npos);
    }
  }
  // Position 14 holds the version digit and position 19 the variant digit, which is 8, 9, a or b.
  EXPECT_EQ(first.id[14], '4') << first.id;
  EXPECT_NE(std::string_view("89ab").find(first.id[19]), std::string_view::npos) << first.id;
  EXPECT_NE(first.id, second.id);
}

TEST(WatchdogEvents, BuildersKeepInsertionOrderAndReplaceInPlace) {
  auto event = new_watchdog_event(WatchdogEventKind::Kill);
  event = set_reason(std::move(event), "memory");
  event = add_string_property(std::move(event), "wd.process.id", "42-Quorent.exe");
  event = set_process_cpu(std::move(event), 0.5f);
  // The largest 64-bit unsigned value must dump exactly as 18446744073709551615, with no rounding.
  event = add_number_property(std::move(event), "wd.process.memory", 18446744073709551615ull);
  // Setting the reason again replaces its value while "wd.reason" stays first in the dump, so
  // builders overwrite keys in place instead of appending.
  event = set_reason(std::move(event), "cpu");
  EXPECT_EQ(event.properties.dump(),
            R"({"wd.reason":"cpu","wd.process.id":"42-Quorent.exe","wd.process.cpu":0.5,)"
            R"("wd.process.memory":18446744073709551615})");
}

TEST(WatchdogEvents, ProcessCpuIsTheWidenedFloatOrNull) {
  // 0.95f is not exact in binary; widened to double it prints as 0.949999988079071. Whole values
  // dump with ".0", and infinities and NaN become null.
  const std::pair<float, const char*> cases[] = {
      {0.95f, "0.949999988079071"},
      {0.0f, "0.0"},
      {2.0f, "2.0"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& [value, text] : cases) {
    auto event = set_process_cpu(new_watchdog_event(WatchdogEventKind::Watch), value);
    EXPECT_EQ(event.properties["wd.process.cpu"].dump(), text) << value;
  }
}

// What a heartbeat thread published. Shared with the thread, which outlives the test:
// once it has published `wanted` beats it is parked for good inside the publisher.
struct Beats {
  explicit Beats(std::size_t wanted_beats) : wanted(wanted_beats) {}
  const std::size_t wanted;
  std::mutex mutex;
  std::condition_variable changed;
  // Pushed together under the mutex, so `times[i]` is when `events[i]` arrived.
  std::vector<std::chrono::steady_clock::time_point> times;
  std::vector<AnalyticsEvent> events;
};

std::shared_ptr<Beats> start_heartbeat(std::chrono::nanoseconds period, std::size_t wanted) {
  auto beats = std::make_shared<Beats>(wanted);
  EventPublisher publish = [beats](AnalyticsEvent event) {
    std::unique_lock lock(beats->mutex);
    beats->times.push_back(std::chrono::steady_clock::now());
    beats->events.push_back(std::move(event));
    beats->changed.notify_all();
    // The predicate is never true, so the heartbeat thread stays here for good; the wait releases
    // the mutex, so the test can still read `events` and `times`.
    if (beats->events.size() >= beats->wanted) beats->changed.wait(lock, [] { return false; });
  };
  // Detached because the loop never returns; the shared `beats` captured by the publisher keeps
  // the record alive after the test ends.
  application::spawn_thread("heartbeat", [period, publish] { heartbeat_loop(period, publish); }).detach();
  return beats;
}

bool wait_for_beats(Beats& beats, std::size_t count) {
  std::unique_lock lock(beats.mutex);
  // Gives up after 60 seconds and returns false, so the assertion fails instead of the test
  // hanging.
  return beats.changed.wait_for(lock, std::chrono::seconds(60), [&] { return beats.events.size() >= count; });
}

TEST(Heartbeat, FirstBeatLeavesAtOnce) {
  // Wanting two beats keeps the loop running past the first, which must arrive without waiting a
  // period.
  auto beats = start_heartbeat(kHeartbeatPeriod, 2);
  ASSERT_TRUE(wait_for_beats(*beats, 1)) << "the first beat must not wait for the period";
  std::lock_guard lock(beats->mutex);
  EXPECT_EQ(beats->events.size(), 1u);
  EXPECT_EQ(beats->events[0].kind, "wd_heartbeat");
  EXPECT_TRUE(beats->events[0].properties.empty()) << "the metrics observer adds the summaries when it is sent";
}

TEST(Heartbeat, OneBeatPerPeriodAfterTheFirst) {
  constexpr auto kPeriod = std::chrono::milliseconds(200);
  auto beats = start_heartbeat(kPeriod, 3);
  ASSERT_TRUE(wait_for_beats(*beats, 3));
  std::lock_guard lock(beats->mutex);
  std::set<std::string> ids;
  for (std::size_t i = 0; i < beats->events.size(); ++i) {
    EXPECT_EQ(beats->events[i].kind, "wd_heartbeat");
    ids.insert(beats->events[i].id);
    if (i > 0) {
      // With a 200 ms period, the second beat comes at least 200 ms after the first, and the third
      // at least 200 ms after the second.
      EXPECT_GE(beats->times[i] - beats->times[i - 1], kPeriod);
    }
  }
  // Three distinct ids show that each beat is a new event.
  EXPECT_EQ(ids.size(), 3u);
}

TEST(MetricsRegistry, OneRegistryForTheWholeProcess) {
  auto first = METRICS_REGISTRY();
  ASSERT_NE(first, nullptr);
  std::vector<std::shared_ptr<analytics::MetricsRegistry>> seen(4);
  std::vector<std::thread> threads;
  // Four threads each store the pointer they get; all equal `first`, so they share one instance.
  for (auto& slot : seen) threads.push_back(application::spawn_thread("registry", [&slot] { slot = METRICS_REGISTRY(); }));
  for (auto& thread : threads) thread.join();
  for (const auto& registry : seen) EXPECT_EQ(registry, first);
}

TEST(WatchdogEvents, DebugFormNamesEveryField) {
  // `debug_form` names all six fields in order, quoting strings and writing JSON objects as they
  // dump.
  auto event = add_number_property(new_watchdog_event(WatchdogEventKind::Heartbeat), "n", 1);
  EXPECT_EQ(debug_form(event), "AnalyticsEvent { id: \"" + event.id +
                                   "\", flush_blocking: false, kind: \"wd_heartbeat\", properties: {\"n\":1}, "
                                   "obfuscated_properties: {}, context: {} }");
}

}  // namespace
}  // namespace quorent::watchdog_server
