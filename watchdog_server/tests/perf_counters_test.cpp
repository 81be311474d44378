/*
 * Tests the parsing of a counter-name table, a run of NUL-terminated strings read as index then
 * name, and the checks built on it. A fake CounterNameSource supplies the table and a local name
 * per index, so the availability check and the lookup can be driven with and without translation;
 * the last test reads the running system's own table.
 */
#include "watchdog_server/perf_counters.h"

#include <string>

#include <gtest/gtest.h>

namespace quorent::watchdog_server {
namespace {

using namespace std::string_literals;

TEST(CounterNames, ParsesIndexNamePairs) {
  struct Case {
    const char* what;
    std::string table;
    CounterNames expected;
  };
  // The `s` literals keep their embedded NULs. 4294967296 is one past the largest 32-bit index and
  // drops its pair, while 4294967295 is kept; in the empty-strings case the four empty strings
  // vanish, leaving 238 paired with Processor.
  const Case cases[] = {
      {"plain pairs", "1\0System\0"s "238\0Processor\0\0"s, {{"System", 1}, {"Processor", 238}}},
      {"a last index without a name is ignored", "238\0Processor\0" "6\0"s, {{"Processor", 238}}},
      {"a later pair wins", "238\0Processor\0" "300\0Processor\0"s, {{"Processor", 300}}},
      {"a plus sign is accepted", "+238\0Processor\0"s, {{"Processor", 238}}},
      {"a trailing blank skips the pair", "238 \0Processor\0" "6\0% Processor Time\0"s,
       {{"% Processor Time", 6}}},
      {"overflow skips the pair", "4294967296\0Big\0" "4294967295\0Max\0"s, {{"Max", 4294967295u}}},
      {"a sign alone or a minus skips the pair", "+\0A\0" "-1\0B\0"s, {}},
      {"empty strings are dropped before pairing", "\0\0" "238\0\0\0Processor\0"s, {{"Processor", 238}}},
      {"a name that is not UTF-8 skips the pair", "1\0\xff\xfe\0" "2\0Ok\0"s, {{"Ok", 2}}},
      {"empty table", ""s, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_counter_names(c.table), c.expected) << c.what;
}

// Gives "local N" for index N when `translates` is set, and an empty string otherwise, which
// stands for a name with no translation.
class FakeCounterNames final : public CounterNameSource {
 public:
  FakeCounterNames(std::string table, bool translates) : table_(std::move(table)), translates_(translates) {}
  std::string counter_name_table() const override { return table_; }
  std::string local_name(std::uint32_t index) const override {
    return translates_ ? "local " + std::to_string(index) : std::string();
  }

 private:
  std::string table_;
  bool translates_;
};

// Availability needs both Processor (238) and % Processor Time (6) in the table, each with a
// non-empty local name.
TEST(CounterNames, ProcessorCounterNeedsBothNamesTranslated) {
  struct Case {
    const char* what;
    std::string table;
    bool translates;
    bool available;
  };
  const Case cases[] = {
      {"both present", "238\0Processor\0" "6\0% Processor Time\0"s, true, true},
      {"no processor time", "238\0Processor\0"s, true, false},
      {"no processor", "6\0% Processor Time\0"s, true, false},
      {"names not translated", "238\0Processor\0" "6\0% Processor Time\0"s, false, false},
      {"no table", ""s, true, false},
  };
  for (const auto& c : cases) {
    FakeCounterNames source(c.table, c.translates);
    EXPECT_EQ(processor_counter_available(source), c.available) << c.what;
  }
}

// A name in the table but untranslated yields an empty string, a name absent from it yields
// nullopt.
TEST(CounterNames, LookupTellsMissingFromUntranslated) {
  FakeCounterNames untranslated("238\0Processor\0"s, false);
  auto table = read_counter_names(untranslated);
  EXPECT_EQ(lookup_perf_name("Processor", table, untranslated), std::optional<std::string>(""));
  EXPECT_EQ(lookup_perf_name("% Processor Time", table, untranslated), std::nullopt);
}

TEST(CounterNames, ThisSystemAccountsProcessorTime) {
  EXPECT_TRUE(processor_counter_available());
  auto table = read_counter_names();
  EXPECT_EQ(lookup_perf_name("Processor", table), std::optional<std::string>("Processor"));
}

}  // namespace
}  // namespace quorent::watchdog_server
