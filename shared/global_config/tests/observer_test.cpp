/*
 * Tests global_config_properties, which fills an analytics property map from the record, its load
 * error, the heartbeat time, the clock, available memory, a copilot query and decision sources.
 * Fixture serves every source from plain fields through lambdas bound to itself, so each test
 * fixes exact inputs and can check how often the observed record is loaded and which clients were
 * asked about copilot. Other tests read the heartbeat file's modification time, both directly and
 * through the process's own sources, and check two small helpers.
 */
#include "global_config/observer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "mock_fs/directories.h"
#include "test_support/temp_env.h"

namespace quorent::global_config {
namespace {

using Clock = std::chrono::system_clock;

// Builds a system_clock point from whole seconds plus nanoseconds. duration_cast truncates toward
// zero, so on a clock coarser than nanoseconds the finest digits are dropped.
Clock::time_point at_unix(std::int64_t seconds, std::int64_t nanos = 0) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds) +
                                                                       std::chrono::nanoseconds(nanos)));
}

// Everything the observer reads, fixed.
struct Fixture {
  GlobalConfig config;
  std::optional<std::string> load_error;
  std::optional<Clock::time_point> heartbeat;
  // 1,700,000,000 s, which is 2023-11-14T22:13:20Z.
  Clock::time_point now = at_unix(1'700'000'000);
  // 16 GiB; set to nullopt to make the memory query fail.
  std::optional<std::uint64_t> memory = std::uint64_t{16} << 30;
  JsonMap globals = JsonMap::object();
  // Incremented on each call of the observed-config source.
  int observed = 0;
  std::vector<std::string> copilot_asked;
  // Each decision source answers with a fixed value: false, no parameter, the fallback experiment
  // configuration, false, and a copy of globals. A test may replace one of them before running.
  DecisionSources decisions{
      [](const GlobalConfig&, std::string_view) { return false; },
      [](std::string_view) { return std::optional<defaults::Parameter>(); },
      [] { return std::make_shared<const defaults::Configuration>(defaults::fallback_experiment_config()); },
      [](std::string_view) { return false; },
      [this] { return globals; },
  };

  // Every lambda captures this, so the Fixture must outlive the sources, and field changes between
  // runs are seen by the next run. Copilot is reported present only for the client "vscode".
  ObserverSources sources() {
    return ObserverSources{
        [this] { return std::make_shared<const GlobalConfig>(config); },
        [this] {
          ++observed;
          return ObservedConfig{std::make_shared<const GlobalConfig>(config), load_error};
        },
        [this] { return heartbeat; },
        [this] { return now; },
        [this] { return memory; },
        [this](std::string_view client) {
          copilot_asked.emplace_back(client);
          return client == "vscode";
        },
        &decisions,
    };
  }

  // The map is filled in place, with an empty object as the second argument, and is returned.
  JsonMap run(JsonMap properties = JsonMap::object()) {
    global_config_properties(properties, JsonMap::object(), sources());
    return properties;
  }
};

// Keys in iteration order, so tests can compare entry order and not only contents.
std::vector<std::string> keys(const JsonMap& map) {
  std::vector<std::string> found;
  for (auto it = map.begin(); it != map.end(); ++it) found.push_back(it.key());
  return found;
}

// Creation at 1,699,000,000.5 s and heartbeat at 1,699,090,000.4 s are 89,999.9 s apart, giving 1
// whole day and 24 whole hours. Now minus creation is 999,999.5 s, reported as 999999. timeStamp
// is the creation time in nanoseconds, and the load error sets the fault state.
TEST(GlobalConfigProperties, EveryEntryInOrderFromAFullRecord) {
  Fixture f;
  f.config.creation_time = json::DateTime::from_unix(1'699'000'000, 500'000'000);
  f.config.deep_completions_work_mode = DeepCompletionsWorkMode::Hybrid;
  f.config.beta_enabled = BetaEnabled::Yes;
  f.config.generation = 9999;
  f.config.local_model_size = LocalModelSize::Medium;
  f.config.enable_telemetry = true;
  f.config.exclude_file_masks = ExclusionContainer{{{"*.log", "", "", ""}, {"secret/**", "", "", ""}}};
  f.config.omit_prefix_suggestions = false;
  f.config.hosted_deep_completions_enabled = HostedDeepCompletions::ForWhitelistOnly;
  f.config.local_enabled = LocalEnabled::Yes;
  f.config.hybrid_rendering_mode = true;
  f.config.guuid = "g-digest";
  f.config.has_git_repos = true;
  f.config.gusr = GitUser{GitUser::Source::ulegc, "u-digest"};
  f.config.line_suggestions = true;
  f.config.snippets_enabled_v2 = true;
  f.config.num_of_suggestions = 7;
  f.config.inline_suggestions_mode = true;
  f.heartbeat = at_unix(1'699'090'000, 400'000'000);  // 89,999.9 s after creation
  f.load_error = "Serialization(...)";

  const JsonMap expected = JsonMap::parse(R"({
    "client": "vscode",
    "last_heartbeat": "2023-11-04T09:26:40.400Z",
    "days_since_first_heartbeat": 1,
    "hours_since_first_heartbeat": 24,
    "seconds_since_installation": 999999,
    "hub_version": 9,
    "time": "2023-11-03T08:26:40.500Z",
    "snippets_enabled": true,
    "line_completions_enabled": true,
    "beta_enabled": true,
    "local_enabled": false,
    "old_cloud_enabled": true,
    "cloud_enabled": true,
    "preferences_deep_completions_work_mode": "Hybrid",
    "generation": 9999,
    "local_model_size": "Medium",
    "telemetryEnabled": true,
    "timeStamp": "1699000000500000000",
    "preferences_numberOfSuggestionsPerPopup": 7,
    "preferences_extensions_filter_list": "*.log,secret/**",
    "preferences_omit_prefix_suggestions": false,
    "preferences_deep_cloud": "ForWhitelistOnly",
    "preferences_deep_local": "Yes",
    "preferences_inline_suggestions_mode": true,
    "preferences_hybrid_rendering_mode": true,
    "is_alpha": true,
    "guuid": "g-digest",
    "has_git_repos": true,
    "alternative_guuid": {"ulegc": "u-digest"},
    "is_config_in_fault_state": true,
    "has_cp": true
  })");
  JsonMap got = f.run(JsonMap{{"client", "vscode"}});
  EXPECT_EQ(keys(got), keys(expected));
  EXPECT_EQ(got, expected) << got.dump(2);
  // The observed record is loaded once per run.
  EXPECT_EQ(f.observed, 1);
}

// With no heartbeat, last_heartbeat falls back to now, and now minus creation is 1,000 s.
TEST(GlobalConfigProperties, AbsentKeysAndNoHeartbeatFile) {
  Fixture f;
  f.config.creation_time = json::DateTime::from_unix(1'699'999'000);
  f.memory = std::nullopt;
  JsonMap got = f.run();
  EXPECT_EQ(got["last_heartbeat"], "2023-11-14T22:13:20Z");  // now
  EXPECT_EQ(got["seconds_since_installation"], 1000);
  EXPECT_EQ(got["hours_since_first_heartbeat"], 0);
  EXPECT_EQ(got["local_enabled"], false);
  EXPECT_EQ(got["cloud_enabled"], true);
  EXPECT_FALSE(got.contains("preferences_deep_completions_work_mode"));
  EXPECT_EQ(got["generation"], nullptr);
  EXPECT_EQ(got["local_model_size"], "XSmall");  // the memory query failed
  // The count when neither a value nor a generation is stored.
  EXPECT_EQ(got["preferences_numberOfSuggestionsPerPopup"], 2);
  EXPECT_EQ(got["preferences_extensions_filter_list"], nullptr);
  EXPECT_EQ(got["preferences_deep_cloud"], nullptr);
  EXPECT_EQ(got["preferences_deep_local"], "Unset");
  EXPECT_EQ(got["alternative_guuid"], nullptr);
  EXPECT_EQ(got["is_config_in_fault_state"], false);
  EXPECT_EQ(got["line_completions_enabled"], false);
  EXPECT_FALSE(got.contains("has_cp"));  // no client
  EXPECT_TRUE(f.copilot_asked.empty());
  // Without a client name inline mode is on, and nothing opts out of snippets.
  EXPECT_EQ(got["snippets_enabled"], true);

  // A client that is not text is treated like no client.
  got = f.run(JsonMap{{"client", 12}});
  EXPECT_FALSE(got.contains("has_cp"));
}

// Counts truncate toward zero: -90,000 s is -1.04 days and -25 hours, while -1 s is 0 of both.
TEST(GlobalConfigProperties, HeartbeatBeforeCreationCountsNegative) {
  Fixture f;
  f.config.creation_time = json::DateTime::from_unix(1'600'000'000);
  for (auto [offset, days, hours] : {std::tuple{-1, 0, 0}, {-90'000, -1, -25}, {90'000, 1, 25}}) {
    f.heartbeat = at_unix(1'600'000'000 + offset);
    JsonMap got = f.run();
    EXPECT_EQ(got["days_since_first_heartbeat"], days) << offset;
    EXPECT_EQ(got["hours_since_first_heartbeat"], hours) << offset;
  }
  f.heartbeat = at_unix(1'599'999'998, 500'000'000);  // -1.5 s counts as -1 s
  EXPECT_EQ(f.run()["hours_since_first_heartbeat"], 0);
}

// With no stored count the generation decides: 28 gives 1, 29 gives 2, 30 gives 5, 33 gives 1, 34
// gives 2, and no generation gives 2. A stored 7 is kept, but a stored 0 gives 5 rather than
// generation 28's 1.
TEST(GlobalConfigProperties, Decisions) {
  struct Case {
    std::optional<std::uint32_t> num;
    std::optional<std::uint64_t> generation;
    int expected;
  };
  for (Case c : {Case{std::nullopt, 28, 1}, {std::nullopt, 29, 2}, {std::nullopt, 30, 5}, {std::nullopt, 33, 1},
                 {std::nullopt, 34, 2}, {std::nullopt, std::nullopt, 2}, {0, 28, 5}, {7, 28, 7}}) {
    Fixture f;
    f.config.num_of_suggestions = c.num;
    f.config.generation = c.generation;
    EXPECT_EQ(f.run()["preferences_numberOfSuggestionsPerPopup"], c.expected);
  }
  Fixture local;
  local.config.deep_completions_work_mode = DeepCompletionsWorkMode::LocalOnly;
  local.config.snippets_enabled_v2 = true;
  JsonMap got = local.run();
  EXPECT_EQ(got["local_enabled"], true);
  EXPECT_EQ(got["old_cloud_enabled"], false);
  EXPECT_EQ(got["snippets_enabled"], false);
  EXPECT_EQ(got["preferences_deep_completions_work_mode"], "LocalOnly");

  Fixture opted_out;  // the opt-out flag false defers to the generation, off in the fallback experiment
  opted_out.decisions.flag = [](std::string_view name) -> std::optional<defaults::Parameter> {
    if (name == "snippet_suggestions_opt_out") return defaults::Parameter{false, std::nullopt};
    return std::nullopt;
  };
  EXPECT_EQ(opted_out.run()["snippets_enabled"], false);

  Fixture alpha;
  alpha.config.generation = 9999;
  EXPECT_EQ(alpha.run()["is_alpha"], false);  // beta_enabled absent
}

// A key that is already present keeps its first position, and its value is overwritten, here with
// null because no generation is stored.
TEST(GlobalConfigProperties, ExistingKeysKeepTheirPlace) {
  Fixture f;
  JsonMap got = f.run(JsonMap{{"generation", "old"}, {"other", 1}});
  EXPECT_EQ(keys(got).at(0), "generation");
  EXPECT_EQ(got["generation"], nullptr);
}

TEST(LastHeartbeat, FileTimeSetWithUtimensat) {
  test_support::TempDir dir;
  // A missing file gives no time.
  EXPECT_EQ(last_heartbeat_time(dir.path()), std::nullopt);
  dir.write("last_heartbeat", "");
  const timespec times[2] = {{1'650'000'000, 123'456'789}, {1'650'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / "last_heartbeat").c_str(), times, 0), 0);
  // The modification time is read back to the nanosecond.
  EXPECT_EQ(last_heartbeat_time(dir.path()), at_unix(1'650'000'000, 123'456'789));

  Fixture f;
  f.config.creation_time = json::DateTime::from_unix(1'649'900'000);
  f.heartbeat = last_heartbeat_time(dir.path());
  // A heartbeat with nanoseconds is written with a nine-digit fraction.
  EXPECT_EQ(f.run()["last_heartbeat"], "2022-04-15T05:20:00.123456789Z");

  // A FIFO in its place is not opened (that would block) and counts as missing.
  std::filesystem::remove(dir.path() / "last_heartbeat");
  ASSERT_EQ(::mkfifo((dir.path() / "last_heartbeat").c_str(), 0600), 0);
  EXPECT_EQ(last_heartbeat_time(dir.path()), std::nullopt);
}

// QUORENT_CONFIG_LOCATION points the configuration directory at a temporary one for as long as env
// lives. The same last_heartbeat source is called after each change of modification time,
// including changes only 60 s and 1 s apart, and must return each new time, so it cannot be
// returning a value it read earlier. Removing the file gives no time again.
void heartbeat_of_each_event() {
  test_support::TempDir location;
  test_support::ScopedEnv env("QUORENT_CONFIG_LOCATION", location.path().string());
  const auto dir = mock_fs::config_dir();
  ASSERT_TRUE(dir.has_value());
  const std::filesystem::path file = *dir / "last_heartbeat";
  const auto& last_heartbeat = ObserverSources::process().last_heartbeat;
  EXPECT_EQ(last_heartbeat(), std::nullopt);
  std::ofstream(file) << "";
  for (const std::int64_t seconds : {1'650'000'000, 1'650'000'060, 1'650'000'061}) {
    const timespec times[2] = {{seconds, 5}, {seconds, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(last_heartbeat(), at_unix(seconds, 5));
  }
  std::filesystem::remove(file);
  EXPECT_EQ(last_heartbeat(), std::nullopt);
}

// The process's own sources look at "last_heartbeat" for every event: a heartbeat
// written right after an event is what the next event reports. In a process of its
// own, whose configuration directory is a temporary one.
TEST(LastHeartbeat, TheNextEventSeesANewHeartbeat) {
  // The threadsafe style runs the child as a fresh execution of the test binary, so the
  // environment variable and process sources start clean. _Exit skips destructors, so output is
  // flushed first, and the exit status carries whether any expectation failed in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        heartbeat_of_each_event();
        std::fflush(nullptr);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(GlobalConfigObserver, NameKindsAndProviders) {
  // Matches hub_version in the full record.
  EXPECT_EQ(HUB_VERSION(), 9u);
  EXPECT_EQ(single_entry_object("dgc", "x"), JsonMap::parse(R"({"dgc":"x"})"));
}

}  // namespace
}  // namespace quorent::global_config
