#include "watchdog_server/wd_analytics.h"

#include <limits>

#include <gtest/gtest.h>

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
  ASSERT_EQ(first.id.size(), 36u);
  for (std::size_t i = 0; i < first.id.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_EQ(first.id[i] == '-', hyphen) << first.id;
    if (!hyphen) {
      EXPECT_NE(std::string_view("0123456789abcdef").find(first.id[i]), std::string_view::npos);
    }
  }
  EXPECT_EQ(first.id[14], '4') << first.id;
  EXPECT_NE(std::string_view("89ab").find(first.id[19]), std::string_view::npos) << first.id;
  EXPECT_NE(first.id, second.id);
}

TEST(WatchdogEvents, BuildersKeepInsertionOrderAndReplaceInPlace) {
  auto event = new_watchdog_event(WatchdogEventKind::Kill);
  event = set_reason(std::move(event), "memory");
  event = add_string_property(std::move(event), "wd.process.id", "42-Quorent.exe");
  event = set_process_cpu(std::move(event), 0.5f);
  event = add_number_property(std::move(event), "wd.process.memory", 18446744073709551615ull);
  event = set_reason(std::move(event), "cpu");
  EXPECT_EQ(event.properties.dump(),
            R"({"wd.reason":"cpu","wd.process.id":"42-Quorent.exe","wd.process.cpu":0.5,)"
            R"("wd.process.memory":18446744073709551615})");
}

TEST(WatchdogEvents, ProcessCpuIsTheWidenedFloatOrNull) {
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

}  // namespace
}  // namespace quorent::watchdog_server
