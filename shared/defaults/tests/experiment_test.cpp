/*
 * Tests reading an experiment Configuration from JSON, and the process-wide cache of the active
 * experiment. The record tests cover the map and seven-element array forms, the exact error texts
 * for rejected inputs, and how start times convert to UTC. The cache tests each run in a fresh
 * process, so the cache starts from nothing. A record whose source is Unknown or Hardcoded is
 * provisional: each call reads the active_experiment object again, and the start time from first
 * use is kept. A record whose source is API or APIErrorResponse is settled and never read again.
 * The last test checks that readers only ever see whole records while another process rewrites the
 * object.
 */
#include "defaults/experiment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "defaults/object_storage.h"
#include "defaults_fixture.h"
#include "test_support/child_process.h"

namespace quorent::defaults {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Successful reads map to "<read>", so a case that should fail but parses shows up as a clear
// substring mismatch.
std::string error_of(std::string_view text) {
  auto read = json::from_text<Configuration>(text);
  return read ? std::string("<read>") : read.error().text();
}

TEST(ExperimentRecord, ObjectAndArrayForms) {
  // This record covers unknown members, which are skipped; a source given in map form,
  // {"API":null}; and a start with an offset. For example, 12:00+02:00 reads as 10:00 UTC.
  auto c = json::from_text<Configuration>(R"({"variation":"B","experiment":"e","unknown":{"x":[1]},
      "flags":{"id_token_refresh_interval_seconds":{"value":600,"variantName":"B"}},
      "messages":[{"id":"m","type":"Hub","configuration":{}}],
      "experiment_start":"2024-05-01T12:00:00+02:00","experiment_source":{"API":null},"rollouts":["r1","r2"]})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->experiment, "e");
  EXPECT_EQ(c->variation, "B");
  EXPECT_EQ(c->flags.at("id_token_refresh_interval_seconds"), (Parameter{600u, "B"}));
  EXPECT_EQ(c->messages.size(), 1u);
  EXPECT_EQ(c->experiment_start, json::DateTime::from_civil(2024, 5, 1, 10, 0, 0));
  EXPECT_EQ(c->experiment_source, ExperimentSource::API);
  EXPECT_TRUE(c->is_settled());
  EXPECT_EQ(c->rollouts, (std::vector<std::string>{"r1", "r2"}));

  // Missing flags and messages become empty and a missing source becomes Unknown. Rollouts, unlike
  // flags or messages, accept null.
  auto minimal = json::from_text<Configuration>(R"({"experiment":"e","variation":"v","rollouts":null})");
  ASSERT_TRUE(minimal);
  EXPECT_TRUE(minimal->flags.empty());
  EXPECT_TRUE(minimal->messages.empty());
  EXPECT_EQ(minimal->experiment_source, ExperimentSource::Unknown);
  EXPECT_FALSE(minimal->is_settled());
  EXPECT_EQ(minimal->rollouts, std::nullopt);

  // Positional order is experiment, variation, flags, messages, start, source, rollouts; all seven
  // must be present.
  auto array = json::from_text<Configuration>(R"(["e","v",{},[],null,"APIErrorResponse",null])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(array->experiment_source, ExperimentSource::APIErrorResponse);
}

TEST(ExperimentRecord, Rejections) {
  // A null first value fails on its type before the repeated key is reached. A map-form source
  // must have exactly one key, and its value must be null. Source names are case-sensitive.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"variation":"v"})", "missing field `experiment`"},
      {R"({"experiment":"e"})", "missing field `variation`"},
      {R"({"experiment":"e","variation":"v","experiment":"f"})", "duplicate field `experiment`"},
      {R"({"experiment":null,"variation":"v","experiment":"f"})", "invalid type: null"},
      {R"({"experiment":"e","variation":"v","flags":null})", "invalid type: null"},
      {R"({"experiment":"e","variation":"v","messages":null})", "invalid type: null"},
      {R"({"experiment":"e","variation":"v","experiment_source":"api"})",
       "unknown variant `api`, expected one of `API`, `APIErrorResponse`, `Hardcoded`, `Unknown`"},
      {R"({"experiment":"e","variation":"v","experiment_source":null})", "expected value"},
      {R"({"experiment":"e","variation":"v","experiment_source":{}})", "expected variant identifier"},
      {R"({"experiment":"e","variation":"v","experiment_source":{"API":1}})", "expected unit"},
      {R"({"experiment":"e","variation":"v","experiment_source":{"API":null,"Unknown":null}})", "expected value"},
      {R"({"experiment":"e","variation":"v","experiment_start":1714557600})",
       "invalid type: integer `1714557600`, expected a formatted date and time string or a unix timestamp"},
      {R"({"experiment":"e","variation":"v","experiment_start":"yesterday"})", "input contains invalid characters"},
      {R"({"experiment":"e","variation":"v","messages":[{"id":"m","configuration":{}}]})", "missing field `type`"},
      {R"({"experiment":"e","variation":"v","messages":[{"id":"m","type":"Hub","configuration":{"actions":["openHub"]}}]})",
       "unknown variant `openHub`"},
      {R"(["e","v",{},[],null,"API"])", "invalid length 6, expected struct Configuration with 7 elements"},
      {R"(["e","v",{},[],null,"API",null,1])", "trailing characters"},
      {R"([])", "invalid length 0, expected struct Configuration with 7 elements"},
      {R"(["e","v"])", "invalid length 4, expected struct Configuration with 7 elements"},
      {R"("e")", "expected struct Configuration"},
      {R"(null)", "expected struct Configuration"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    // Each expected text only needs to appear somewhere in the error, and the trace names the
    // input that failed.
    EXPECT_THAT(error_of(text), HasSubstr(error));
  }
  // The full message, checked exactly here, ends with the line and column where reading stopped.
  EXPECT_EQ(error_of(R"({"experiment":"e","variation":"v","experiment_source":{}})"),
            "invalid type: map, expected variant identifier at line 1 column 56");
}

TEST(ExperimentRecord, StartTimes) {
  struct Case {
    std::string text;
    // When nullopt, the input must be rejected.
    std::optional<json::DateTime> utc;
  };
  // Nanoseconds default to zero, so only the fractional case passes them.
  const auto at = [](int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, std::uint32_t ns = 0) {
    return json::DateTime::from_civil(y, mo, d, h, mi, s, ns);
  };
  // An offset is subtracted to reach UTC, so 00:30 at -01:30 gives 02:00. Several forms are
  // accepted: Z in either case, " uTc", an offset without a colon, single-digit fields, and a
  // space for T. A fraction of .25 gives 250000000 ns. A missing zone, a wrong separator, month 13
  // and an empty string are rejected.
  const std::vector<Case> cases = {
      {"2024-05-01T12:00:00+02:00", at(2024, 5, 1, 10, 0, 0)},
      {"2024-05-01 12:00:00Z", at(2024, 5, 1, 12, 0, 0)},
      {"2024-05-01T12:00:00z", at(2024, 5, 1, 12, 0, 0)},
      {"2024-05-01T12:00:00 uTc", at(2024, 5, 1, 12, 0, 0)},
      {"2024-05-01T12:00:00+0200", at(2024, 5, 1, 10, 0, 0)},
      {"2024-05-01T00:30:00-01:30", at(2024, 5, 1, 2, 0, 0)},
      {"2024-5-1T1:2:3.25Z", at(2024, 5, 1, 1, 2, 3, 250000000)},
      {"2024-05-01T12:00:00", std::nullopt},
      {"2024-05-01X12:00:00Z", std::nullopt},
      {"2024-13-01T12:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each time is placed into a minimal record, so only the start field decides the result.
    auto read = json::from_text<Configuration>(R"({"experiment":"e","variation":"v","experiment_start":")" + c.text +
                                               "\"}");
    if (c.utc) {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(read->experiment_start, c.utc);
    } else {
      EXPECT_FALSE(read);
    }
  }
}

class ExperimentCacheTest : public test::ObjectHome {
 protected:
  // Writes the raw text as the active_experiment object under the test's temporary home.
  void write_experiment(std::string_view text) { write_object("active_experiment", text); }
};

TEST_F(ExperimentCacheTest, FallbackThenSettled) {
  // The cache is created at the first call inside this child, so that call sees no object yet.
  test_support::in_fresh_process([&] {
    auto first = current_experiment_config();
    // A missing object is silent: the fallback comes back and no warning is logged.
    EXPECT_EQ(*first, fallback_experiment_config());
    EXPECT_EQ(first->experiment, "default");
    EXPECT_EQ(first->variation, "GA");
    EXPECT_EQ(first->experiment_source, ExperimentSource::Hardcoded);
    EXPECT_EQ(experiment_flag("anything"), std::nullopt);
    EXPECT_THAT(warnings(), IsEmpty());

    // Written after the first call: picked up while the cache is provisional.
    write_experiment(R"({"experiment":"e1","variation":"v","experiment_source":"API",
        "experiment_start":"2024-05-01T12:00:00Z","flags":{"f":{"value":true}}})");
    // experiment_flag looks only at the cached record. The new object is only seen once
    // current_experiment_config reads it again on the next line.
    EXPECT_EQ(experiment_flag("f"), std::nullopt);  // flags never re-read the object
    auto settled = current_experiment_config();
    EXPECT_EQ(settled->experiment, "e1");
    // The start time of the record made at first use is kept.
    EXPECT_EQ(settled->experiment_start, std::nullopt);
    // A flag with no variantName has a nullopt variant, and the lookup is case-sensitive.
    EXPECT_EQ(experiment_flag("f"), (Parameter{true, std::nullopt}));
    EXPECT_EQ(experiment_flag("F"), std::nullopt);
    // The record handed out before stays valid and unchanged.
    EXPECT_EQ(first->experiment, "default");

    // Settled: later changes of the object are not seen.
    write_experiment(R"({"experiment":"e2","variation":"v","experiment_source":"API"})");
    EXPECT_EQ(current_experiment_config()->experiment, "e1");
    // Same pointer: a settled cache gives back the same record instead of building a new one.
    EXPECT_EQ(current_experiment_config().get(), settled.get());
  });
}

TEST_F(ExperimentCacheTest, ProvisionalSourceIsReadAgain) {
  test_support::in_fresh_process([&] {
    // No experiment_source is given, so the source is Unknown and the record stays provisional.
    write_experiment(R"({"experiment":"e1","variation":"v","experiment_start":"2024-01-01T00:00:00Z",
        "flags":{"f":{"value":1}}})");
    auto first = current_experiment_config();
    EXPECT_EQ(first->experiment, "e1");
    EXPECT_EQ(first->experiment_source, ExperimentSource::Unknown);
    EXPECT_EQ(experiment_flag("f")->value, 1u);

    write_experiment(R"({"experiment":"e2","variation":"v","experiment_source":"Hardcoded",
        "flags":{"f":{"value":2}}})");
    EXPECT_EQ(current_experiment_config()->experiment, "e2");
    // The second object has no start time, yet the start time from the first one is still
    // reported.
    EXPECT_EQ(current_experiment_config()->experiment_start, json::DateTime::from_civil(2024, 1, 1, 0, 0, 0));
    EXPECT_EQ(experiment_flag("f")->value, 2u);

    // A broken object keeps the cached record, with one warning per read.
    write_experiment(R"({"experiment":"e3","variation":"v","experiment":"x"})");
    // Clearing the log makes the next count hold only the warnings from this read.
    logs().clear();
    EXPECT_EQ(current_experiment_config()->experiment, "e2");
    EXPECT_EQ(warnings().size(), 1u);
    // The duplicate key makes the object unreadable, so the cached e2 record stays in place.
    EXPECT_THAT(warnings()[0], StartsWith("Error parsing json file: duplicate field `experiment`"));
  });
}

// An APIErrorResponse source settles at first use, so deleting the object changes nothing
// afterwards.
TEST_F(ExperimentCacheTest, SettledAtFirstUse) {
  test_support::in_fresh_process([&] {
    write_experiment(R"(["e1","v",{"f":{"value":"x"}},[],"2024-05-01T12:00:00Z","APIErrorResponse",["r"]])");
    auto first = current_experiment_config();
    EXPECT_EQ(first->experiment, "e1");
    EXPECT_EQ(first->experiment_start, json::DateTime::from_civil(2024, 5, 1, 12, 0, 0));
    EXPECT_EQ(first->rollouts, (std::vector<std::string>{"r"}));
    std::error_code ignored;
    // The error_code overload keeps a missing file from throwing.
    fs::remove(object_path("active_experiment"), ignored);
    EXPECT_EQ(current_experiment_config().get(), first.get());
    EXPECT_EQ(experiment_flag("f")->value, "x");
  });
}

// Several threads read the cache while another process rewrites the object; the
// object is provisional, so every call reads the file. Run under ThreadSanitizer
// too (scripts/test).
TEST_F(ExperimentCacheTest, ConcurrentReadersWhileAnotherProcessRewrites) {
  test_support::in_fresh_process([&] {
    // The two objects have rollouts of very different lengths, so a read of a half-written or
    // mixed file would fail to parse or mix fields.
    const std::string a =
        R"({"experiment":"a","variation":"va","flags":{"f":{"value":"a"}},"rollouts":[")" + std::string(3000, 'a') +
        R"("]})";
    const std::string b =
        R"({"experiment":"b","variation":"vb","flags":{"f":{"value":"b"}},"rollouts":[")" + std::string(9000, 'b') +
        R"("]})";
    // The first object is stored before any reader starts, so even the first read finds a whole
    // object.
    ASSERT_TRUE(store_object_text(default_object_storage(), kActiveExperimentObject, a));
    // The writer is forked before any thread of this process starts.
    test_support::Child writer([&] {
      // Alternates b and a 400 times and returns 1 at the first failed store.
      for (int i = 0; i < 400; ++i) {
        if (!store_object_text(default_object_storage(), kActiveExperimentObject, i % 2 == 0 ? b : a)) return 1;
      }
      return 0;
    });
    // Atomic, because all four reader threads increment it.
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&] {
        for (int i = 0; i < 150; ++i) {
          auto c = current_experiment_config();
          const bool whole_a = c->experiment == "a" && c->variation == "va" && c->rollouts &&
                               c->rollouts->at(0) == std::string(3000, 'a');
          const bool whole_b = c->experiment == "b" && c->variation == "vb" && c->rollouts &&
                               c->rollouts->at(0) == std::string(9000, 'b');
          // A record whose fields do not all come from the same object counts as torn.
          if (!whole_a && !whole_b) ++torn;
          auto flag = experiment_flag("f");
          // The flag must exist and come from one of the two objects.
          if (!flag || (flag->value != "a" && flag->value != "b")) ++torn;
        }
      });
    }
    for (auto& r : readers) r.join();
    // Exit code 0 within two minutes means all 400 stores succeeded.
    EXPECT_EQ(writer.wait_for(std::chrono::minutes(2)), test_support::exited(0));
    EXPECT_EQ(torn.load(), 0);
    // A whole file every time: no read ever met a half-written object.
    EXPECT_THAT(warnings(), IsEmpty());
  });
}

}  // namespace
}  // namespace quorent::defaults
