/*
 * Tests parsing and formatting of UTC date-times and the DateTime conversions from civil fields
 * and Unix seconds. Each parse case feeds `parse_date_time` and compares either the instant
 * written back by `format_date_time` or the error message, so one table covers accepted and
 * refused forms. The format tests check the fraction width and the year sign, and round-trip every
 * width through the parser across the whole year range.
 */
#include <string>

#include <gtest/gtest.h>

#include "json/date_time.h"

namespace quorent::json {
namespace {

struct ParseCase {
  std::string text;
  std::string result;  // the instant as written back, or the error message
};

// Folds both outcomes into one string, so a success and a failure compare in the same table; for
// example, "2024-05-01 10:00:00+02:00" gives "2024-05-01T08:00:00Z" because the offset is taken
// off to reach UTC.
std::string parse_result(std::string_view text) {
  auto parsed = parse_date_time(text);
  return parsed ? format_date_time(*parsed) : parsed.error();
}

TEST(ParseDateTime, AcceptedFormsAndFaults) {
  // The table expects digits past the ninth fractional place to be cut off, not rounded:
  // ".123456789123" writes as ".123456789". It expects a leap second to stay second 60 even after
  // an offset carries it into the next day.
  const ParseCase cases[] = {
      {"2024-03-05T07:08:09Z", "2024-03-05T07:08:09Z"},
      {"2024-03-05 07:08:09Z", "2024-03-05T07:08:09Z"},
      {"2024-03-05T07:08:09z", "2024-03-05T07:08:09Z"},
      {"2024-03-05T07:08:09UTC", "2024-03-05T07:08:09Z"},
      {"2024-01-02T03:04:05 utc", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05+00 00", "2024-01-02T03:04:05Z"},
      {"2024-05-01 10:00:00+02:00", "2024-05-01T08:00:00Z"},
      {"2024-01-02 03:04:05 +02:00", "2024-01-02T01:04:05Z"},
      {"2024-03-05T07:08:09.5+02:00", "2024-03-05T05:08:09.500Z"},
      {" 2024-01-02T03:04:05.123456789123+0530 ", "2024-01-01T21:34:05.123456789Z"},
      {"2024-1-2T3:4:5Z", "2024-01-02T03:04:05Z"},
      {"\xE2\x80\x83" "2024 - 01 - 02T 03 : 04 : 05 Z", "2024-01-02T03:04:05Z"},
      {"2024-01-02T23:59:60Z", "2024-01-02T23:59:60Z"},
      {"2024-01-02T23:59:60.25-01:00", "2024-01-03T00:59:60.250Z"},
      {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00Z"},
      {"+10000-01-01T00:00:00Z", "+10000-01-01T00:00:00Z"},
      {"-0001-12-31T00:00:00Z", "-0001-12-31T00:00:00Z"},
      {"-262144-01-01T00:00:00Z", "-262144-01-01T00:00:00Z"},
      {"+262143-12-31T23:59:59.999999999Z", "+262143-12-31T23:59:59.999999999Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      // Out of range.
      {"2024-02-30T00:00:00Z", "input is out of range"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2024-01-32T00:00:00Z", "input is out of range"},
      {"2024-01-01T24:00:00Z", "input is out of range"},
      {"2024-01-01T00:60:00Z", "input is out of range"},
      {"2024-01-01T00:00:61Z", "input is out of range"},
      {"2024-01-01T00:00:00+24:00", "input is out of range"},
      {"2024-01-01T00:00:00+01:60", "input is out of range"},
      {"+262144-01-01T00:00:00Z", "input is out of range"},
      {"-262145-12-31T00:00:00Z", "input is out of range"},
      {"+262143-12-31T23:59:59-00:01", "input is out of range"},
      {"-262144-01-01T00:00:00+00:01", "input is out of range"},
      {"+99999999999999999999-01-01T00:00:00Z", "input is out of range"},
      // A character where another is required.
      {"2024-01-02t03:04:05Z", "input contains invalid characters"},
      {"x2024-01-02T03:04:05Z", "input contains invalid characters"},
      {"20245-01-02T03:04:05Z", "input contains invalid characters"},
      {"2024/01/02T03:04:05Z", "input contains invalid characters"},
      {"2024-01-02T03:04:05+5:30", "input contains invalid characters"},
      {"2024-01-02T03:04:05X", "input contains invalid characters"},
      {"2024-01-02T03:04:05U", "input contains invalid characters"},
      {"2024-01-02T03:04:05UTx", "input contains invalid characters"},
      {"2024-01-02T03:04:05.Z", "input contains invalid characters"},
      {"2024-01-02T03:04:05+02:6x", "input contains invalid characters"},
      // The text ends too early.
      {"", "premature end of input"},
      {"   ", "premature end of input"},
      {"2024-01", "premature end of input"},
      {"2024-01-02T", "premature end of input"},
      {"2024-01-02T03:04", "premature end of input"},
      {"2024-01-02T03:04:05", "premature end of input"},
      {"2024-05-01T10:00:00", "premature end of input"},
      {"2024-01-02T03:04:05.", "premature end of input"},
      {"2024-01-02T03:04:05+02", "premature end of input"},
      {"2024-01-02T03:04:05+02:0", "premature end of input"},
      // Left over, and not enough.
      {"2024-01-02T03:04:05Z x", "trailing input"},
      {"2024-01-02", "input is not enough for unique date and time"},
  };
  // PrintToString shows the input escaped, so a failing empty text or one starting with raw
  // multibyte space is still readable.
  for (const auto& c : cases) EXPECT_EQ(parse_result(c.text), c.result) << testing::PrintToString(c.text);
}

TEST(FormatDateTime, FractionWidthFollowsTheNanoseconds) {
  const auto noon = *DateTime::from_civil(2024, 3, 5, 12, 0, 0);
  auto with = [&](std::uint32_t nanos) {
    DateTime t = noon;
    // Nanoseconds are set straight on a copy, past from_civil, so each width is tested on the same
    // noon instant.
    t.nanos = nanos;
    return format_date_time(t);
  };
  // The fraction is left out when zero, and otherwise written at 3, 6 or 9 digits, whichever is
  // the least that holds it exactly: 5'000 needs six ("000005"), 123'456'700 needs nine.
  EXPECT_EQ(with(0), "2024-03-05T12:00:00Z");
  EXPECT_EQ(with(5'000'000), "2024-03-05T12:00:00.005Z");
  EXPECT_EQ(with(5'000), "2024-03-05T12:00:00.000005Z");
  EXPECT_EQ(with(5), "2024-03-05T12:00:00.000000005Z");
  EXPECT_EQ(with(123'456'700), "2024-03-05T12:00:00.123456700Z");
  // Nanoseconds of a second or more at second 59 stand for a leap second: 1'500'000'000 writes as
  // 23:59:60.500.
  DateTime leap = *DateTime::from_civil(2024, 3, 5, 23, 59, 59, 1'500'000'000);
  EXPECT_EQ(format_date_time(leap), "2024-03-05T23:59:60.500Z");
}

// Whatever is written reads back as the same instant, nanoseconds and leap
// seconds included, across the whole year range.
TEST(FormatDateTime, RoundTripsAtEveryWidthAndExtremeYears) {
  // The years include both range ends, year 0 and negatives, where the sign and zero padding of
  // the year change.
  const std::int64_t years[] = {DateTime::kMinYear, -10000, -1, 0, 1, 1969, 1970, 2024, 9999, 10000,
                                DateTime::kMaxYear};
  // The last two values exceed one second, so each year also round-trips a leap second.
  const std::uint32_t nanos[] = {0, 7'000'000, 7'000, 7, 999'999'999, 1'000'000'000, 1'999'999'999};
  for (auto year : years) {
    for (auto n : nanos) {
      // The last second of the year is used, so a leap second sits right where a wrong carry would
      // show up as the next year.
      const auto t = *DateTime::from_civil(year, 12, 31, 23, 59, 59, n);
      const auto text = format_date_time(t);
      auto back = parse_date_time(text);
      // ASSERT ends the test here, so a failed parse is never dereferenced below.
      ASSERT_TRUE(back) << text << ": " << back.error();
      EXPECT_EQ(*back, t) << text;
    }
  }
  // Years below zero take a minus and four digits, years above 9999 a plus, and year 0 no sign.
  EXPECT_EQ(format_date_time(*DateTime::from_civil(-1, 1, 1, 0, 0, 0)), "-0001-01-01T00:00:00Z");
  EXPECT_EQ(format_date_time(*DateTime::from_civil(10000, 1, 1, 0, 0, 0)), "+10000-01-01T00:00:00Z");
  EXPECT_EQ(format_date_time(*DateTime::from_civil(0, 1, 1, 0, 0, 0)), "0000-01-01T00:00:00Z");
}

TEST(DateTime, UnixConversions) {
  EXPECT_EQ(format_date_time(DateTime::from_unix(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_date_time(DateTime::from_unix(-1, 500)), "1969-12-31T23:59:59.000000500Z");
  EXPECT_EQ(DateTime::from_unix(1'700'000'000, 5).unix_nanos(), 1'700'000'000'000'000'005);
  // Instants before 1677 lie outside a signed 64-bit count of nanoseconds since 1970, so
  // unix_nanos gives no value.
  EXPECT_EQ(DateTime::from_civil(1677, 1, 1, 0, 0, 0)->unix_nanos(), std::nullopt);
  EXPECT_EQ(DateTime::from_civil(2024, 2, 30, 0, 0, 0), std::nullopt);
  const auto before = DateTime::from_unix(1'700'000'000);
  // A fixed instant in the past must order before the current time.
  EXPECT_LT(before, DateTime::now());
}

}  // namespace
}  // namespace quorent::json
