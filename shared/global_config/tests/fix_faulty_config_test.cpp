/*
 * Exercises fix_faulty_config, which takes config text and a budget of mends and returns either a
 * repaired record or the reader's error. Each test first empties the shared log capture, then
 * compares what was logged under kTarget with an exact sequence, so the records trace which repair
 * each pass chose. The cases cover trailing and missing commas, dropped members of the wrong kind,
 * a budget of zero or less, a budget that runs out, and texts no rule fits, where an "unknown fix"
 * record is written.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "global_config/fix_faulty_config.h"
#include "test_support/log_capture.h"

namespace quorent::global_config {
namespace {

using test_support::LogCapture;

// Only records logged under this target are compared; anything logged under another target never
// reaches messages() or lines_of.
constexpr std::string_view kTarget = "global_config::fix_faulty_config";

class FixFaultyConfig : public ::testing::Test {
 protected:
  // In place before the first test logs; each test starts with it empty.
  static void SetUpTestSuite() { LogCapture::install(); }
  // Returns only the message texts, in logged order, without their levels; the test that checks
  // levels reads lines_of instead.
  static std::vector<std::string> messages() { return LogCapture::install().messages_of(kTarget); }
};

TEST_F(FixFaultyConfig, MendsTheFaultsItKnows) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> log;
  };
  // Every case gets a budget of 5 and must succeed. With two blanks after the comma, three
  // identical line-3 records appear: one pass for each blank and one for the comma. The
  // missing-comma case spends two mends, the second on a trailing comma at the closing brace's
  // line.
  const std::vector<Case> cases = {
      {"trailing comma", "{\n  \"num_of_suggestions\": 3,\n}\n", {"fixing trailing comma error at line 3"}},
      {"trailing comma, CRLF", "{\r\n  \"num_of_suggestions\": 3,\r\n}\r\n", {"fixing trailing comma error at line 3"}},
      {"two blanks after the comma",
       "{\n  \"num_of_suggestions\": 3,  \n}",
       {"fixing trailing comma error at line 3", "fixing trailing comma error at line 3",
        "fixing trailing comma error at line 3"}},
      {"missing comma before the last member",
       "{\n  \"rlhf\": true\n  \"num_of_suggestions\": 3\n}",
       {"fixing expected , error at line 3", "fixing trailing comma error at line 4"}},
      {"member of the wrong kind",
       "{\n  \"num_of_suggestions\": \"3\",\n  \"rlhf\": true\n}",
       {"fixing invalid key-value", "invalid key is num_of_suggestions"}},
  };
  for (const Case& c : cases) {
    LogCapture::install().clear();
    auto repaired = fix_faulty_config(c.text, 5);
    ASSERT_TRUE(repaired) << c.name << ": " << repaired.error();
    EXPECT_EQ(messages(), c.log) << c.name;
    // No text here sets rlhf to anything but true, so an unset or true rlhf after repair shows no
    // mend altered it.
    EXPECT_EQ(repaired->rlhf.value_or(true), true) << c.name;
  }
  // A mistyped member is removed, not converted: the string "3" leaves num_of_suggestions unset
  // rather than 3.
  auto repaired = fix_faulty_config("{\n  \"num_of_suggestions\": \"3\",\n  \"rlhf\": true\n}", 5);
  ASSERT_TRUE(repaired);
  EXPECT_FALSE(repaired->num_of_suggestions.has_value());
  // Removing a trailing comma keeps the member before it, so the value 3 survives the repair.
  auto mended = fix_faulty_config("{\n  \"num_of_suggestions\": 3,\n}\n", 5);
  ASSERT_TRUE(mended);
  EXPECT_EQ(mended->num_of_suggestions, 3u);
}

// A budget of 0 or below returns the reader's own error without trying a mend, and text that
// already reads returns at once; none of these three calls logs under kTarget.
TEST_F(FixFaultyConfig, ReadableTextAndSpentBudgetReturnAtOnceWithoutLogging) {
  EXPECT_TRUE(fix_faulty_config("{\"rlhf\": false}", 5));
  auto spent = fix_faulty_config("{\n  \"rlhf\": true,\n}", 0);
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().message, "trailing comma");
  EXPECT_FALSE(fix_faulty_config("{\n  \"rlhf\": true,\n}", -3));
  EXPECT_TRUE(messages().empty());
}

TEST_F(FixFaultyConfig, MoreFaultsThanTheBudgetReturnTheReadersErrorAfterFiveMends) {
  std::string text = "{\n";
  for (const char* key : {"rlhf", "line_suggestions", "ignore_all_lsp", "local_indexing", "has_git_repos",
                          "hybrid_rendering_mode"}) {
    // Six members get the integer 1 and a seventh closes the object. A budget of 5 ends after
    // exactly five removals, and the reader's type error is returned.
    text += "  \"" + std::string(key) + "\": 1,\n";
  }
  text += "  \"num_of_suggestions\": 2\n}";
  auto result = fix_faulty_config(text, 5);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("invalid type"), std::string::npos) << result.error();
  std::size_t mends = 0;
  for (const std::string& line : messages()) mends += line == "fixing invalid key-value" ? 1 : 0;
  EXPECT_EQ(mends, 5u);
}

TEST_F(FixFaultyConfig, GivesUpWhereNoRuleFits) {
  // A creation time of the wrong kind is never repaired, silently after the first line.
  auto creation = fix_faulty_config("{\n  \"creation_time\": 5\n}", 5);
  ASSERT_FALSE(creation);
  EXPECT_NE(creation.error().message.find("invalid type"), std::string::npos);
  EXPECT_EQ(messages(), std::vector<std::string>{"fixing invalid key-value"});

  LogCapture::install().clear();
  // Text cut off before its closing brace matches no rule: the single record quotes the reader's
  // error in full, with its line and column.
  auto truncated = fix_faulty_config("{\n  \"rlhf\": true", 5);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(messages(),
            std::vector<std::string>{"unknown fix Error(\"EOF while parsing an object\", line: 2, column: 14)"});

  // A wrong element inside a list: the key taken from its line is no member.
  LogCapture::install().clear();
  auto in_list = fix_faulty_config("{\n  \"cloud_whitelist\": [\n    \"a\",\n    7\n  ]\n}", 5);
  ASSERT_FALSE(in_list);
  // Only the final record is pinned here; the give-up sequences are compared record by record in
  // the last test.
  EXPECT_EQ(messages().back(),
            "unknown fix Error(\"invalid type: integer `7`, expected a string\", line: 4, column: 5)");
}

// The removed member's place goes to the last member: the next pass meets the
// last member's fault before the one that stood between them.
TEST_F(FixFaultyConfig, TheLastMemberTakesTheRemovedMembersPlace) {
  const std::string text =
      "{\n  \"num_of_suggestions\": \"3\",\n  \"rlhf\": true,\n  \"line_suggestions\": \"x\",\n"
      "  \"local_indexing\": false,\n  \"ignore_all_lsp\": \"y\"\n}";
  auto repaired = fix_faulty_config(text, 5);
  ASSERT_TRUE(repaired) << repaired.error();
  std::vector<std::string> keys;
  for (const std::string& line : messages()) {
    if (line.rfind("invalid key is ", 0) == 0) keys.push_back(line.substr(15));
  }
  // Three mends, within the budget of 5. The member moved into the first removed member's place is
  // met before the one that stood between them.
  EXPECT_EQ(keys, (std::vector<std::string>{"num_of_suggestions", "ignore_all_lsp", "line_suggestions"}));
  EXPECT_EQ(repaired->rlhf, true);
  EXPECT_EQ(repaired->local_indexing, false);
  // All three mistyped members end unset, while the two well-typed members keep their values.
  EXPECT_FALSE(repaired->ignore_all_lsp || repaired->line_suggestions || repaired->num_of_suggestions);
}

// Each road that gives up, with every record it logs, in order and in full.
TEST_F(FixFaultyConfig, GivingUpLogsWhyInFull) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::pair<log::Level, std::string>> log;
  };
  using log::Level;
  const std::vector<Case> cases = {
      {"a list element too short to hold a key",
       "{\n  \"cloud_whitelist\": [\n    7\n  ]\n}",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Debug, "couldn't extract key for line 3"},
        {Level::Info,
         "unknown fix Error(\"invalid type: integer `7`, expected a string\", line: 3, column: 5)"}}},
      {"a member without a value",
       "{\n  \"rlhf\": ,\n  \"num_of_suggestions\": 3\n}",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is rlhf"},
        {Level::Warn, "error parsing json Err(Error(\"expected value\", line: 2, column: 11))"},
        {Level::Info, "unknown fix Error(\"expected value\", line: 2, column: 11)"}}},
      {"the comma and the closing brace on one line",
       "{\n  \"rlhf\": true,}\n",
       // The line before the brace loses its last character instead of the comma.
       {{Level::Trace, "fixing trailing comma error at line 2"},
        {Level::Info, "unknown fix Error(\"trailing characters\", line: 2, column: 9)"}}},
  };
  for (const Case& c : cases) {
    LogCapture::install().clear();
    auto result = fix_faulty_config(c.text, 5);
    EXPECT_FALSE(result) << c.name;
    std::vector<std::pair<log::Level, std::string>> logged;
    // lines_of keeps each record's level beside its message, so both halves of every pair are
    // compared.
    for (const auto& line : LogCapture::install().lines_of(kTarget)) logged.emplace_back(line.level, line.message);
    EXPECT_EQ(logged, c.log) << c.name;
  }
}

}  // namespace
}  // namespace quorent::global_config
