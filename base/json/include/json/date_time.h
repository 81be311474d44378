#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quorent::json {

// A calendar date of the proleptic Gregorian calendar.
struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
CivilDate civil_from_days(std::int64_t days);
bool is_valid_date(std::int64_t year, unsigned month, unsigned day);

// An instant in UTC with nanosecond precision, covering the years -262144 to
// 262143. A leap second is held as second 59 of its minute with nanos of one
// second or more. Kept as calendar days and seconds of the day rather than as
// one nanosecond count, which would not cover the range.
struct DateTime {
  static constexpr std::int64_t kMinYear = -262144;
  static constexpr std::int64_t kMaxYear = 262143;

  std::int64_t days = 0;       // since 1970-01-01
  std::uint32_t seconds = 0;   // of the day, 0..86399
  std::uint32_t nanos = 0;     // 0..1'999'999'999

  // Nothing when a field is out of range. A leap second is second 59 with
  // nanos of one second or more; 60 is refused.
  static std::optional<DateTime> from_civil(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                                            unsigned minute, unsigned second, std::uint32_t nanos = 0);
  static DateTime from_unix(std::int64_t seconds, std::uint32_t nanos = 0);
  // The system clock, in UTC.
  static DateTime now();

  CivilDate date() const { return civil_from_days(days); }
  std::int64_t unix_seconds() const { return days * 86400 + seconds; }
  // Signed 64-bit nanoseconds since the epoch; nothing outside that range.
  std::optional<std::int64_t> unix_nanos() const;

  friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

// Reads the date-time text accepted in stored files (an RFC 3339 form with some
// latitude: a space for "T", optional white space, "UTC", offsets with or
// without a colon). The error is one of the fixed messages "input is out of
// range", "input contains invalid characters", "premature end of input",
// "trailing input", "input is not enough for unique date and time".
tl::expected<DateTime, std::string> parse_date_time(std::string_view text);

// UTC with "Z"; four-digit years from 0 to 9999, otherwise a sign and at least
// four digits; a leap second as second 60; 0, 3, 6 or 9 fraction digits.
std::string format_date_time(const DateTime& value);

}  // namespace quorent::json
