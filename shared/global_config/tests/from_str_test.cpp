/*
 * Checks global_config_from_str against exact error texts, each a message followed by "at line L
 * column C", and against the values it reads. read_text collapses a result to "ok" or its error
 * text, so one table holds both successes and failures. The cases cover JSON syntax, values of the
 * wrong kind or range, repeated keys, enumeration and member-record forms, redacted secrets, and
 * the array form, where elements are matched to fields by position. The last test injects faults
 * into a pretty-printed golden record and derives the expected line and column from the edited
 * text.
 */
#include <string>

#include <gtest/gtest.h>

#include "global_config/global_config.h"
#include "test_support/temp_env.h"

namespace quorent::global_config {
namespace {

// Successes become "ok" and failures their error's text, so the expected results in tables are
// plain strings.
std::string read_text(std::string_view text) {
  auto result = global_config_from_str(text);
  return result ? "ok" : result.error().text();
}

// Reads full_record.json from the directory named by QUORENT_GLOBAL_CONFIG_TEST_DATA; the position
// test requires this file to read without error.
std::string golden_text() { return test_support::read_file(QUORENT_GLOBAL_CONFIG_TEST_DATA "/full_record.json"); }

// One element per key, all valid, for the array form.
std::vector<std::string> valid_elements() {
  // Null fills every position except 4 and 46. The table case with five nulls shows that null at
  // position 4 is rejected, because that element is read as a date and time.
  std::vector<std::string> elements(kGlobalConfigKeyCount, "null");
  elements[4] = "\"2024-01-02T03:04:05Z\"";
  elements[46] = "false";
  return elements;
}

// Joins the elements with ", " inside brackets: {"null", "false"} gives "[null, false]". Tests use
// the result's length as the expected column of its closing bracket.
std::string array_of(const std::vector<std::string>& elements) {
  std::string text = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) text += (i ? ", " : "") + elements[i];
  return text + "]";
}

struct Case {
  std::string text;
  std::string result;
};

TEST(GlobalConfigFromStr, FaultyTextsGiveTheirMessageAndPosition) {
  // The prefix `{"extra": ` takes 10 columns, so an unclosed run of 100000 brackets puts the final
  // `}` at column 100011, where a value is expected. When the brackets are balanced, the same
  // depth is skipped without error.
  const std::string nested(100'000, '[');
  // Columns count from 1 and point at the last byte read; after a newline with nothing yet read,
  // the column is 0, as in the first two cases. A leading byte-order mark is not skipped. In
  // `{"num_of_suggestions": "5"}` the key spans columns 2 to 21 and the string 24 to 26, so the
  // type error stands at 26.
  const Case cases[] = {
      // Syntax, top level.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"5", "invalid type: integer `5`, expected struct GlobalConfig at line 1 column 1"},
      {"null", "invalid type: null, expected struct GlobalConfig at line 1 column 4"},
      {"\"{}\"", "invalid type: string \"{}\", expected struct GlobalConfig at line 1 column 4"},
      {"true x", "invalid type: boolean `true`, expected struct GlobalConfig at line 1 column 4"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{} \n {}", "trailing characters at line 2 column 2"},
      {"{\"rlhf\": true,}", "trailing comma at line 1 column 15"},
      {"{\"rlhf\": true \"x\": 1}", "expected `,` or `}` at line 1 column 15"},
      {"{\"rlhf\": tru}", "expected ident at line 1 column 13"},
      {"{\"rlhf\": nul", "EOF while parsing a value at line 1 column 12"},
      {"{\"rlhf\" true}", "expected `:` at line 1 column 9"},
      {"{\"rlhf\":", "EOF while parsing a value at line 1 column 8"},
      {"{,\"rlhf\": true}", "key must be a string at line 1 column 2"},
      {"{\"rlhf\": true", "EOF while parsing an object at line 1 column 13"},
      {"{\"version\": \"\\q\"}", "invalid escape at line 1 column 15"},
      {"{\"version\": \"\\uD800\"}", "unexpected end of hex escape at line 1 column 20"},
      {"{\"version\": \"\\uDFFF\"}", "lone leading surrogate in hex escape at line 1 column 19"},
      {"{\"version\": \"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
      {"{\"version\": \"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"quorent_cloud_port\": 01}", "invalid number at line 1 column 25"},
      {"{\"quorent_cloud_port\": -}", "invalid number at line 1 column 25"},
      {"{\"num_of_suggestions\": 1x}", "expected `,` or `}` at line 1 column 25"},
      // Numbers beyond the double range, read and skipped.
      {"{\"num_of_suggestions\": 1e400}", "number out of range at line 1 column 28"},
      {"{\"num_of_suggestions\": 1e-400}",
       "invalid type: floating point `0.0`, expected u32 at line 1 column 29"},
      {"{\"extra\": 1e400}", "ok"},
      {"{\"extra\": [1e-400, -0]}", "ok"},
      // Skipped values keep their own syntax rules.
      {"{\"extra\": [\"a\",]}", "expected value at line 1 column 16"},
      {"{\"extra\": {\"a\": 1,}}", "key must be a string at line 1 column 19"},
      {"{\"extra\": 01}", "invalid number at line 1 column 12"},
      {"{\"extra\": \"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {"{\"extra\": " + nested + std::string(100'000, ']') + "}", "ok"},
      {"{\"extra\": " + nested + "}", "expected value at line 1 column 100011"},
      // Values of the wrong kind stand after their token, containers before it.
      {"{\"num_of_suggestions\": \"5\"}", "invalid type: string \"5\", expected u32 at line 1 column 26"},
      {"{\"quorent_cloud_port\": -1}", "invalid value: integer `-1`, expected u16 at line 1 column 25"},
      {"{\"quorent_cloud_port\": 70000}", "invalid value: integer `70000`, expected u16 at line 1 column 28"},
      {"{\"generation\": 1.0}", "invalid type: floating point `1.0`, expected u64 at line 1 column 18"},
      {"{\"generation\": 18446744073709551616}",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 35"},
      {"{\"quorent_hub_port\": -0}", "invalid type: floating point `-0.0`, expected u16 at line 1 column 23"},
      {"{\"cloud_whitelist\": {}}", "invalid type: map, expected a sequence at line 1 column 20"},
      {"{\"cloud_whitelist\": [\"a\", null]}", "invalid type: null, expected a string at line 1 column 30"},
      {"{\"cloud_whitelist\": [\"a\",]}", "trailing comma at line 1 column 26"},
      {"{\"force_local_hub\": null}", "invalid type: null, expected a boolean at line 1 column 24"},
      {"{\"creation_time\": null}",
       "invalid type: null, expected a formatted date and time string or a unix timestamp at line 1 column 22"},
      {"{\"creation_time\": 0}",
       "invalid type: integer `0`, expected a formatted date and time string or a unix timestamp at line 1 column 19"},
      {"{\"creation_time\": \"2024-02-30T00:00:00Z\"}", "input is out of range at line 1 column 40"},
      // A secret's value never shows.
      {"{\"api_key\": 12345}", "invalid type: integer `<redacted>`, expected a string at line 1 column 17"},
      {"{\"api_key\": true}", "invalid type: boolean `<redacted>`, expected a string at line 1 column 16"},
      // Repeated keys.
      {"{\"rlhf\": null, \"rlhf\": true}", "duplicate field `rlhf` at line 1 column 21"},
      {"{\"rlhf\": 5, \"rlhf\": true}", "invalid type: integer `5`, expected a boolean at line 1 column 10"},
      {"{\"rlhf\": true, \"rlhf\"}", "duplicate field `rlhf` at line 1 column 22"},
      {"{\"onboarding\": {\"completed\": true, \"completed\": true}}",
       "duplicate field `completed` at line 1 column 46"},
      // Enumeration forms.
      {"{\"deep_completions_work_mode\": 3}", "expected value at line 1 column 32"},
      {"{\"deep_completions_work_mode\": {\"Hybrid\": null}}", "ok"},
      {"{\"deep_completions_work_mode\": {\"Hybrid\": null, \"Local\": 1}}", "expected value at line 1 column 46"},
      {"{\"deep_completions_work_mode\": {\"Hybrid\": 1}}",
       "invalid type: integer `1`, expected unit at line 1 column 43"},
      {"{\"deep_completions_work_mode\": {}}", "expected value at line 1 column 33"},
      {"{\"deep_completions_work_mode\": {\"Hybrid\": null", "EOF while parsing an object at line 1 column 46"},
      {"{\"local_model_size\": \"Large\"}",
       "unknown variant `Large`, expected one of `XSmall`, `Small`, `Medium` at line 1 column 28"},
      {"{\"beta_enabled\": \"yes\", \"local_enabled\": {\"Maybe\": null}}", "ok"},
      {"{\"semantic_status\": {\"x\": null}}", "expected value at line 1 column 27"},
      {"{\"semantic_status\": []}", "invalid type: sequence, expected a map at line 1 column 20"},
      {"{\"gusr\": \"egc\"}", "invalid type: unit variant, expected newtype variant at line 1 column 15"},
      {"{\"gusr\": \"egc\" , \"rlhf\": true}",
       "invalid type: unit variant, expected newtype variant at line 1 column 15"},
      {"{\"gusr\": {\"egc\": null}}", "invalid type: null, expected a string at line 1 column 21"},
      {"{\"gusr\": {\"xgc\": \"a\"}}",
       "unknown variant `xgc`, expected one of `dgc`, `dcgdc`, `egc`, `ulegc` at line 1 column 15"},
      // Member records.
      {"{\"onboarding\": {}}", "missing field `skipped_login` at line 1 column 17"},
      {"{\"onboarding\": {\"skipped_login\": true}\n}", "missing field `completed` at line 1 column 38"},
      {"{\"onboarding\": [null, true]}",
       "invalid length 2, expected struct OnboardingConfig with 3 elements at line 1 column 27"},
      {"{\"onboarding\": [null, true, false, 1]}", "trailing characters at line 1 column 36"},
      {"{\"onboarding\": [null, true, false,]}", "trailing comma at line 1 column 35"},
      {"{\"onboarding\": 5}", "invalid type: integer `5`, expected struct OnboardingConfig at line 1 column 16"},
      {"{\"inline_suggestions_mode_clients\": {\"clients\": null}}",
       "invalid type: null, expected a sequence at line 1 column 52"},
      {"{\"exclude_file_masks\": {\"masks\": [{\"raw_input\": \"a\", \"raw_extension\": \"b\", "
       "\"lower_case_extension\": \"c\"}]}}",
       "missing field `glob_string` at line 1 column 103"},
      {"{\"exclude_file_masks\": {\"masks\": [null]}}",
       "invalid type: null, expected struct FileExclusionMask at line 1 column 38"},
      // The array form.
      {"[]", "invalid length 0, expected struct GlobalConfig with 47 elements at line 1 column 2"},
      {"[null, null]", "invalid length 37, expected struct GlobalConfig with 47 elements at line 1 column 12"},
      {"[null, null, null, null, null]",
       "invalid type: null, expected a formatted date and time string or a unix timestamp at line 1 column 29"},
      {"[null,]", "trailing comma at line 1 column 7"},
  };
  // Only the first 200 characters of a failing input are printed, which keeps the 100000-bracket
  // cases readable.
  for (const auto& c : cases)
    EXPECT_EQ(read_text(c.text), c.result) << testing::PrintToString(c.text.substr(0, 200));
}

TEST(GlobalConfigFromStr, ArrayFormLengths) {
  // Elements are matched to fields by position. All 47 read, and 38 are too few, with the error at
  // the closing bracket. Yet 39 already read, so the fields after position 38 may be left out.
  auto elements = valid_elements();
  EXPECT_EQ(read_text(array_of(elements)), "ok");
  elements.resize(38);
  EXPECT_EQ(read_text(array_of(elements)), "invalid length 38, expected struct GlobalConfig with 47 elements at line 1 "
                                           "column " + std::to_string(array_of(elements).size()));
  elements.resize(39);
  elements[38] = "null";
  EXPECT_EQ(read_text(array_of(elements)), "ok");

  elements = valid_elements();
  elements.push_back("\"x48\"");
  const std::string text = array_of(elements);
  // A 48th element is rejected as trailing characters at its opening quote; find gives a 0-based
  // offset, and adding 1 turns it into the column.
  EXPECT_EQ(read_text(text), "trailing characters at line 1 column " + std::to_string(text.find("\"x48\"") + 1));
  elements.pop_back();
  std::string comma = array_of(elements);
  // The comma goes just before the closing bracket, so the trailing-comma error lands on that
  // bracket, whose column equals the text's length.
  comma.insert(comma.size() - 1, ",");
  EXPECT_EQ(read_text(comma), "trailing comma at line 1 column " + std::to_string(comma.size()));
}

TEST(GlobalConfigFromStr, ReadsValues) {
  // An empty object reads. creation_time is set during the call, so it must fall between the two
  // clock readings, while optional members stay unset.
  const auto before = DateTime::now();
  auto empty = global_config_from_str(" {} \n ");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->force_local_hub);
  EXPECT_FALSE(empty->rlhf.has_value());
  EXPECT_LE(before, empty->creation_time);
  EXPECT_LE(empty->creation_time, DateTime::now());

  auto config = global_config_from_str(
      R"({"\u0072lhf": true, "Version": "x", "api-key": "y", "extra": [{"a": null}],
          "creation_time": " 2024-01-02T03:04:05.123456789123+0530 ", "beta_enabled": "yes",
          "local_enabled": {"Yes": null}, "semantic_status": {"x": "Enabled", "y": "Other"},
          "gusr": {"egc": "ab12"}, "cloud_whitelist": [], "quorent_cloud_port": 65535,
          "generation": 18446744073709551615, "onboarding": [null, true, false]})");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->rlhf, true);
  EXPECT_FALSE(config->version.has_value());
  EXPECT_FALSE(config->api_key.has_value());
  // 03:04:05 at +05:30 is 21:34:05 UTC on the day before, and the twelve fraction digits are cut
  // to nine.
  EXPECT_EQ(json::format_date_time(config->creation_time), "2024-01-01T21:34:05.123456789Z");
  EXPECT_EQ(config->beta_enabled, BetaEnabled::No);
  EXPECT_EQ(config->local_enabled, LocalEnabled::Yes);
  EXPECT_EQ(config->semantic_status,
            (json::StringMap<SemanticStatus>{{"x", SemanticStatus::Enabled}, {"y", SemanticStatus::Suppressed}}));
  EXPECT_EQ(config->gusr, (GitUser{GitUser::Source::egc, "ab12"}));
  EXPECT_EQ(config->cloud_whitelist, json::StringList{});
  EXPECT_EQ(config->quorent_cloud_port, 65535);
  // The largest u64 reads as an integer, while 2^64 in the table above becomes a floating point
  // and is rejected.
  EXPECT_EQ(config->generation, UINT64_MAX);
  // The three-element array form of onboarding fills its fields in order, with null leaving the
  // first one unset.
  EXPECT_EQ(config->onboarding, (OnboardingConfig{std::nullopt, true, false}));
}

// The positions of faults in a file laid out by the writer.
TEST(GlobalConfigFromStr, PositionsInAPrettyPrintedFile) {
  const std::string file = golden_text();
  ASSERT_TRUE(global_config_from_str(file)) << "golden file unreadable";
  // The line of the byte at `offset` in `text`.
  const auto line_of = [](const std::string& text, std::size_t offset) {
    return std::to_string(1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
  };

  // A comma after the last member: reported on the closing brace's line.
  std::string trailing = file;
  // The file's last newline comes just before its closing brace, so the comma lands after the last
  // member and the error points at that brace, column 1 of the final line.
  trailing.insert(trailing.rfind('\n'), ",");
  EXPECT_EQ(read_text(trailing), "trailing comma at line " + line_of(trailing, trailing.size() - 1) + " column 1");

  // A missing comma between two members: reported at the second one's quote.
  std::string missing = file;
  const auto rlhf_line = missing.find("\n  \"rlhf\"");
  ASSERT_NE(rlhf_line, std::string::npos);
  // rlhf_line indexes the newline before rlhf's line, so erasing the byte before it removes the
  // previous member's comma. After the erase, offset rlhf_line lies on rlhf's own line, where the
  // quote after two blanks is column 3.
  missing.erase(rlhf_line - 1, 1);
  EXPECT_EQ(read_text(missing), "expected `,` or `}` at line " + line_of(missing, rlhf_line) + " column 3");
  EXPECT_EQ(line_of(missing, rlhf_line), "25");

  // A value of the wrong kind: reported after its token, on its line.
  std::string mistyped = file;
  const auto port = mistyped.find("\"quorent_cloud_port\": ");
  ASSERT_NE(port, std::string::npos);
  const auto value_at = port + std::string_view("\"quorent_cloud_port\": ").size();
  // The value up to the next comma becomes the 6-column string "1123". With 2 blanks of indent and
  // 22 columns for `"quorent_cloud_port": `, its last byte is at column 30.
  mistyped.replace(value_at, mistyped.find(',', value_at) - value_at, "\"1123\"");
  EXPECT_EQ(read_text(mistyped), "invalid type: string \"1123\", expected u16 at line " + line_of(mistyped, port) +
                                     " column " + std::to_string(2 + 22 + 6));

  // A missing member field: reported after the member's closing bracket.
  std::string incomplete = file;
  const auto completed = incomplete.find(",\n    \"completed\": ");
  ASSERT_NE(completed, std::string::npos);
  // Erases from the comma ending the previous line up to, but not including, the newline that ends
  // the completed line, so the record loses both the field and the comma before it.
  incomplete.erase(completed, incomplete.find('\n', completed + 2) - completed);
  const auto close = incomplete.find("  }", completed);
  // The search resumes from the erased spot to reach the record's closing line, where the error
  // stands at column 3, the brace after two blanks of indent.
  EXPECT_EQ(read_text(incomplete), "missing field `completed` at line " + line_of(incomplete, close) + " column 3");
}

}  // namespace
}  // namespace quorent::global_config
