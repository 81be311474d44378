/*
 * Checks that a record built from an already parsed JSON value and one read straight from the text
 * agree on every input: the same error message, or records that print the same. read_value parses
 * and then calls global_config_from_value. read_file_text calls config_from_text and turns its
 * serialization error into the same wording; on success it also builds the whole-value record and
 * compares the pretty JSON of both. The table test runs each case through both helpers, and the
 * other tests fix the parse's nesting limit and which of several repeated values is kept.
 */
#include <string>

#include <gtest/gtest.h>

#include "global_config/config_file.h"
#include "global_config/global_config.h"
#include "json/reader.h"

namespace quorent::global_config {
namespace {

// Yields "parse: " plus the reader's message when the text is not JSON, which keeps syntax
// failures apart from conversion failures; otherwise it yields "ok" or the conversion's message.
std::string read_value(std::string_view text) {
  auto value = json::parse_json_value(text);
  if (!value) return "parse: " + value.error().text();
  auto result = global_config_from_value(*value);
  return result ? "ok" : result.error().text();
}

// The file's road, which builds only what the record reads, in the same terms:
// it must say what the whole value's road says, and read the same record.
std::string read_file_text(std::string_view text) {
  auto config = config_from_text(text);
  if (!config) {
    // Only a serialization error is translated. Any other GlobalConfigError kind falls back to its
    // debug form, which matches none of the expected texts and so fails the case.
    const auto* serialization = std::get_if<GlobalConfigError::Serialization>(&config.error().value());
    if (serialization == nullptr) return config.error().debug();
    const json::JsonReadError& error = serialization->error;
    return error.has_position() ? "parse: " + error.text() : error.text();
  }
  // The text road has succeeded, so the same text is run through the whole-value road to get a
  // record to compare against.
  auto value = json::parse_json_value(text);
  auto whole = global_config_from_value(*value);
  // The text road accepted what the value road refused; this string matches no expected result.
  if (!whole) return "another outcome";
  // A missing creation time is the time of the read.
  config->creation_time = whole->creation_time;
  // Comparing the pretty JSON of the two records catches any field in which they differ; "another
  // record" matches no expected result.
  return *global_config_to_pretty_json(*whole) == *global_config_to_pretty_json(*config) ? "ok" : "another record";
}

// Builds a JSON array of n elements for the positional form of the record. All elements are null,
// except that with valid set index 4 holds a timestamp string and index 46 holds false. With valid
// set, 39 elements are accepted, while 38 and 48 are refused. With valid unset, the null at index
// 4 is refused with the date message even at 5000 elements, so an element error is found before an
// excess length.
std::string array_of_nulls(std::size_t n, bool valid) {
  std::string text = "[";
  for (std::size_t i = 0; i < n; ++i) {
    std::string element = "null";
    if (valid && i == 4) element = "\"2024-01-02T03:04:05Z\"";
    if (valid && i == 46) element = "false";
    // A comma goes before every element but the first.
    text += (i ? "," : "") + element;
  }
  return text + "]";
}

struct Case {
  std::string text;
  std::string result;
};

// Values carry no position; repeated keys were merged by the parse.
TEST(GlobalConfigFromValue, MessagesWithoutPosition) {
  // Worked readings. 1e400 fails in the parse, and the position names the number's last character:
  // column 28 here and 15 in the "extra" text. 1e-400 underflows to 0.0 and is refused as a float.
  // 18446744073709551615 fits u64, one more is read as the float 1.8446744073709552e19, and -0 is
  // read as -0.0. Of repeated keys the last value counts, and only the first failing member is
  // reported, as with rlhf before generation.
  const Case cases[] = {
      {"{}", "ok"},
      {"null", "invalid type: null, expected struct GlobalConfig"},
      {"5", "invalid type: integer `5`, expected struct GlobalConfig"},
      {"[]", "invalid length 0, expected struct GlobalConfig with 47 elements"},
      {array_of_nulls(38, true), "invalid length 38, expected struct GlobalConfig with 47 elements"},
      {array_of_nulls(39, true), "ok"},
      {array_of_nulls(48, true), "invalid length 48, expected fewer elements in array"},
      {array_of_nulls(5000, true), "invalid length 5000, expected fewer elements in array"},
      {array_of_nulls(5000, false),
       "invalid type: null, expected a formatted date and time string or a unix timestamp"},
      {array_of_nulls(47, false),
       "invalid type: null, expected a formatted date and time string or a unix timestamp"},
      {R"({"quorent_cloud_port": 70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"quorent_cloud_port": -1})", "invalid value: integer `-1`, expected u16"},
      {R"({"quorent_cloud_port": 65535})", "ok"},
      {R"({"quorent_cloud_port": 1.0})", "invalid type: floating point `1.0`, expected u16"},
      {R"({"quorent_cloud_port": "1123"})", "invalid type: string \"1123\", expected u16"},
      {R"({"num_of_suggestions": 5.0})", "invalid type: floating point `5.0`, expected u32"},
      {R"({"num_of_suggestions": 1e-400})", "invalid type: floating point `0.0`, expected u32"},
      {R"({"num_of_suggestions": 1e400})", "parse: number out of range at line 1 column 28"},
      {R"({"extra": 1e400})", "parse: number out of range at line 1 column 15"},
      {R"({"generation": 18446744073709551615})", "ok"},
      {R"({"generation": 18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"generation": -0})", "invalid type: floating point `-0.0`, expected u64"},
      {R"({"override_beams": "3"})", "invalid type: string \"3\", expected usize"},
      {R"({"override_beams": -1})", "invalid value: integer `-1`, expected usize"},
      {R"({"rlhf": "true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"rlhf": null})", "ok"},
      {R"({"rlhf": 5, "rlhf": true})", "ok"},
      {R"({"rlhf": true, "rlhf": 5})", "invalid type: integer `5`, expected a boolean"},
      {R"({"rlhf": 1, "generation": -1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"force_local_hub": null})", "invalid type: null, expected a boolean"},
      {R"({"creation_time": 1700000000})",
       "invalid type: integer `1700000000`, expected a formatted date and time string or a unix timestamp"},
      {R"({"creation_time": "2024-01-02T03:04"})", "premature end of input"},
      {R"({"api_key": 12345})", "invalid type: integer `<redacted>`, expected a string"},
      {R"({"api_key": "text"})", "ok"},
      {R"({"cloud_whitelist": ["a", null]})", "invalid type: null, expected a string"},
      {R"({"cloud_whitelist": "a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"semantic_status": []})", "invalid type: sequence, expected a map"},
      {R"({"semantic_status": {"x": null}})", "invalid type: null, expected string or map"},
      {R"({"beta_enabled": 1})", "invalid type: integer `1`, expected string or map"},
      {R"({"beta_enabled": {"Yes": 1}})", "invalid type: integer `1`, expected unit"},
      {R"({"beta_enabled": {}})", "invalid value: map, expected map with a single key"},
      {R"({"local_model_size": "Large"})",
       "unknown variant `Large`, expected one of `XSmall`, `Small`, `Medium`"},
      {R"({"gusr": "egc"})", "invalid type: unit variant, expected newtype variant"},
      {R"({"gusr": {"egc": null}})", "invalid type: null, expected a string"},
      {R"({"gusr": {"xgc": "a"}})", "unknown variant `xgc`, expected one of `dgc`, `dcgdc`, `egc`, `ulegc`"},
      {R"({"onboarding": {}})", "missing field `skipped_login`"},
      {R"({"onboarding": {"skipped_login": true}})", "missing field `completed`"},
      {R"({"onboarding": [null, true]})", "invalid length 2, expected struct OnboardingConfig with 3 elements"},
      {R"({"onboarding": [null, true, false, 1]})", "invalid length 4, expected fewer elements in array"},
      {R"({"inline_suggestions_mode_clients": {}})", "missing field `clients`"},
      {R"({"inline_suggestions_mode_clients": {"clients": null}})", "invalid type: null, expected a sequence"},
      {R"({"exclude_file_masks": {"masks": [{"raw_input": "a", "raw_extension": "b", "lower_case_extension": "c"}]}})",
       "missing field `glob_string`"},
      {R"({"onboarding": {"completed": true, "completed": 1, "skipped_login": false}})",
       "invalid type: integer `1`, expected a boolean"},
      // The file's road reads lists and maps element by element; only the last
      // value of a repeated key counts, in the place of its first.
      {R"({"semantic_status": {"x": 1, "x": "Enabled"}})", "ok"},
      {R"({"semantic_status": {"x": "Enabled", "y": 2, "x": 1}})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"semantic_status": {"x": "Enabled", "y": 2, "x": 1, "y": "Unspecified", "x": "Suppressed"}})", "ok"},
      {R"({"cloud_whitelist": ["a", 1], "cloud_whitelist": ["b"]})", "ok"},
      {R"({"cloud_whitelist": ["b"], "rlhf": 1, "cloud_whitelist": ["a", 1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"inline_suggestions_mode_clients": {"clients": ["a", 2], "x": [], "clients": ["b"]}})", "ok"},
      {R"({"exclude_file_masks": {"masks": [["a", "b", "c", "d"], ["a", "b", "c"]]}})",
       "invalid length 3, expected struct FileExclusionMask with 4 elements"},
      {R"({"exclude_file_masks": [[["a", "b", "c", "d", "e"]]]})",
       "invalid length 5, expected fewer elements in array"},
      {R"({"exclude_file_masks": [[], 1]})", "invalid length 2, expected fewer elements in array"},
      {R"({"exclude_file_masks": {"masks": {}}})", "invalid type: map, expected a sequence"},
  };
  // Every case must give the same result on both roads. The failure message shows only the first
  // 200 characters, as some texts hold thousands of elements.
  for (const auto& c : cases) {
    EXPECT_EQ(read_value(c.text), c.result) << c.text.substr(0, 200);
    EXPECT_EQ(read_file_text(c.text), c.result) << c.text.substr(0, 200);
  }
}

// The parse that feeds this road limits nesting: 127 levels read, 128 fail.
TEST(GlobalConfigFromValue, UnknownKeysAreDroppedAtAnyAllowedDepth) {
  // Builds the given number of opening brackets followed by as many closing ones. Inside the
  // object, nested(126) makes 127 levels and is read, while nested(127) makes 128 and fails. The
  // prefix {"extra":  is 10 characters, so the 127 brackets fill columns 11 to 137, and the one
  // opening the 128th level sits at column 137, where the error points.
  const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_EQ(read_value("{\"extra\": " + nested(126) + "}"), "ok");
  EXPECT_EQ(read_value("{\"extra\": " + nested(127) + "}"),
            "parse: recursion limit exceeded at line 1 column 137");
  EXPECT_EQ(read_file_text("{\"extra\": " + nested(126) + "}"), "ok");
  EXPECT_EQ(read_file_text("{\"extra\": " + nested(127) + "}"),
            "parse: recursion limit exceeded at line 1 column 137");
}

// One text with repeated keys, checked field by field. "x" keeps its last value Unspecified, and
// "y" given "Other" is read as Suppressed. "rlhf" keeps true although the earlier 5 alone would be
// refused. beta_enabled's {"Maybe": null} becomes No, and a null deep_completions_work_mode leaves
// the optional empty.
TEST(GlobalConfigFromValue, ReadsTheLastOfRepeatedValues) {
  auto value = json::parse_json_value(
      R"({"semantic_status": {"x": "Enabled", "x": "Unspecified", "y": "Other"}, "rlhf": 5, "rlhf": true,
          "beta_enabled": {"Maybe": null}, "deep_completions_work_mode": null})");
  ASSERT_TRUE(value);
  auto config = global_config_from_value(*value);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->semantic_status, (json::StringMap<SemanticStatus>{{"x", SemanticStatus::Unspecified},
                                                                            {"y", SemanticStatus::Suppressed}}));
  EXPECT_EQ(config->rlhf, true);
  EXPECT_EQ(config->beta_enabled, BetaEnabled::No);
  EXPECT_FALSE(config->deep_completions_work_mode.has_value());
}

}  // namespace
}  // namespace quorent::global_config
