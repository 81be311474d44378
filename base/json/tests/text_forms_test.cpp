/*
 * Tests the JSON text helpers: the shortest round-trip text of doubles, literal-style quoting of
 * strings, and the descriptions `Unexpected` and `unknown_variant` give of found values. Each
 * table test pairs an input with its expected text.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "json/text_forms.h"

namespace quorent::json {
namespace {

// Values from 1e-5 up to just below 1e16 stay in plain decimal, with ".0" on integral ones;
// outside that range the exponent form is used, with no plus sign and no ".0" (0.000001 gives
// "1e-6", 1e16 gives "1e16"). The sign of negative zero is kept.
TEST(FormatDouble, ShortestRoundTripInTheFixedLayout) {
  const std::pair<double, std::string> cases[] = {
      {5.0, "5.0"},
      {1.5, "1.5"},
      {1234.5, "1234.5"},
      {0.00012, "0.00012"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e16, "1e16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
  };
  // The expected text is streamed so a failure names its case.
  for (const auto& [value, text] : cases) EXPECT_EQ(format_double(value), text) << text;
}

TEST(QuotedDebug, EscapesLikeALiteral) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("\0", 1), "\"\\0\""},
      {"\x01\x7F", "\"\\u{1}\\u{7f}\""},
      {"it's é 中", "\"it's é 中\""},
      {"e\xCC\x81", "\"e\\u{301}\""},          // a combining mark
      {"\xE2\x80\xA8", "\"\\u{2028}\""},         // a line separator
      {"\xC2\xA0", "\"\\u{a0}\""},               // no-break space
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(quoted_debug(text), quoted) << quoted;
}

TEST(Unexpected, DescribesFoundValues) {
  using J = nlohmann::ordered_json;
  // Scalars show their value in backticks and strings in escaped quotes. Arrays and objects show
  // only their kind.
  EXPECT_EQ(Unexpected::of(J(nullptr)).text(), "null");
  EXPECT_EQ(Unexpected::of(J(true)).text(), "boolean `true`");
  EXPECT_EQ(Unexpected::of(J(5)).text(), "integer `5`");
  EXPECT_EQ(Unexpected::of(J(-5)).text(), "integer `-5`");
  EXPECT_EQ(Unexpected::of(J(5.0)).text(), "floating point `5.0`");
  EXPECT_EQ(Unexpected::of(J("3")).text(), "string \"3\"");
  EXPECT_EQ(Unexpected::of(J::array()).text(), "sequence");
  EXPECT_EQ(Unexpected::of(J::object()).text(), "map");
  // With redaction on, the value is hidden but its kind still shows.
  EXPECT_EQ(Unexpected::of(J(12345)).text(true), "integer `<redacted>`");
  EXPECT_EQ(Unexpected::of(J("key")).text(true), "string \"<redacted>\"");
  const std::string_view three[] = {"XSmall", "Small", "Medium"};
  // Three or more choices are joined with commas, two with "or", and a single choice stands alone.
  EXPECT_EQ(unknown_variant("Large", three), "unknown variant `Large`, expected one of `XSmall`, `Small`, `Medium`");
  EXPECT_EQ(unknown_variant("x", std::span(three).first(2)), "unknown variant `x`, expected `XSmall` or `Small`");
  EXPECT_EQ(unknown_variant("x", std::span(three).first(1)), "unknown variant `x`, expected `XSmall`");
}

}  // namespace
}  // namespace quorent::json
