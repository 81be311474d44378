/*
 * Converts between civil dates and day counts, builds DateTime values from civil fields, from Unix
 * seconds or from the system clock, and parses and formats date-time text. A DateTime holds a day
 * count where 1970-01-01 is 0, seconds into that day in UTC, and nanoseconds. A leap second is
 * stored as second 59 with 1'000'000'000 added to the nanoseconds. parse_date_time checks the
 * syntax before judging ranges and moves the time by its offset to UTC; format_date_time writes
 * UTC with a 'Z'.
 */
#include "json/date_time.h"

#include <time.h>

#include <array>

#include <fmt/format.h>
#include <unicode/uchar.h>

namespace quorent::json {

// Howard Hinnant's civil-calendar algorithms, valid far beyond our year range.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Counts the year from March, so the leap day ends it; era floors toward minus infinity for
  // years below 0. Example for 1970-01-01: year 1969, era 4, yoe 369, doy 306, doe 135080, and
  // 4×146097 + 135080 − 719468 = 0.
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of days_from_civil: adding 719468 makes 0000-03-01 day 0, so civil_from_days(0) is
// 1970-01-01.
CivilDate civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2), month, day};
}

// Example: 1900-02-29 fails, since 1900 is divisible by 100 but not by 400; 2000-02-29 passes.
bool is_valid_date(std::int64_t year, unsigned month, unsigned day) {
  static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < DateTime::kMinYear || year > DateTime::kMaxYear || month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

namespace {
// Day bounds of the supported years, checked after an offset has moved a date across midnight.
const std::int64_t kMinDays = days_from_civil(DateTime::kMinYear, 1, 1);
const std::int64_t kMaxDays = days_from_civil(DateTime::kMaxYear, 12, 31);
}  // namespace

std::optional<DateTime> DateTime::from_civil(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                                             unsigned minute, unsigned second, std::uint32_t nanos) {
  // Nanoseconds from 1'000'000'000 up mark a leap second, allowed only at second 59; a second of
  // 60 is refused here.
  if (!is_valid_date(year, month, day) || hour > 23 || minute > 59 || second > 59 || nanos >= 2'000'000'000 ||
      (nanos >= 1'000'000'000 && second != 59))
    return std::nullopt;
  return DateTime{days_from_civil(year, month, day), hour * 3600 + minute * 60 + second, nanos};
}

DateTime DateTime::from_unix(std::int64_t seconds, std::uint32_t nanos) {
  // Division truncates toward zero, so a negative remainder moves back one day: -1 second becomes
  // day -1 at second 86399.
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  return {days, static_cast<std::uint32_t>(rest), nanos};
}

DateTime DateTime::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return from_unix(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec));
}

std::optional<std::int64_t> DateTime::unix_nanos() const {
  std::int64_t result = 0;
  if (__builtin_mul_overflow(unix_seconds(), std::int64_t{1'000'000'000}, &result) ||
      __builtin_add_overflow(result, static_cast<std::int64_t>(nanos), &result))
    return std::nullopt;
  return result;
}

namespace {

constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTooLong = "trailing input";
constexpr const char* kNotEnough = "input is not enough for unique date and time";

using Fail = tl::unexpected<std::string>;

// Drops leading Unicode white space.
void trim_left(std::string_view& s) {
  // Decodes a sequence of one to three bytes for ICU's white-space test, without checking the
  // sequence any further.
  while (!s.empty()) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    char32_t cp = b0;
    std::size_t length = 1;
    auto cont = [&](std::size_t k) { return (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
    if (b0 >= 0xC0 && b0 < 0xE0 && s.size() >= 2 && cont(1)) {
      cp = (static_cast<char32_t>(b0 & 0x1F) << 6) | (static_cast<unsigned char>(s[1]) & 0x3F);
      length = 2;
    } else if (b0 >= 0xE0 && b0 < 0xF0 && s.size() >= 3 && cont(1) && cont(2)) {
      cp = (static_cast<char32_t>(b0 & 0x0F) << 12) | ((static_cast<unsigned char>(s[1]) & 0x3F) << 6) |
           (static_cast<unsigned char>(s[2]) & 0x3F);
      length = 3;
    } else if (b0 >= 0x80) {
      return;  // no white space outside the first three UTF-8 lengths
    }
    if (!u_isUWhiteSpace(static_cast<UChar32>(cp))) return;
    s.remove_prefix(length);
  }
}

// One to `max` ASCII digits; "premature end" on an empty text, "invalid" when
// the first byte is no digit, "out of range" when the value overflows.
tl::expected<std::int64_t, std::string> number(std::string_view& s, std::size_t max) {
  // Reads at most max digits and leaves the rest: with max 4, "20245" gives 2024 and leaves "5",
  // which the next literal then refuses.
  if (s.empty()) return Fail(kTooShort);
  std::int64_t n = 0;
  std::size_t i = 0;
  for (; i < s.size() && i < max; ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') {
      if (i == 0) return Fail(kInvalid);
      break;
    }
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n)) return Fail(kOutOfRange);
  }
  s.remove_prefix(i);
  return n;
}

tl::expected<void, std::string> literal(std::string_view& s, char c) {
  if (s.empty()) return Fail(kTooShort);
  if (s[0] != c) return Fail(kInvalid);
  s.remove_prefix(1);
  return {};
}

#define QJ_TRY(var, expr)           \
  auto var##_r = (expr);            \
  if (!var##_r) return Fail(var##_r.error()); \
  auto var = *var##_r

#define QJ_CHECK(expr)                              \
  do {                                              \
    auto check_r = (expr);                          \
    if (!check_r) return Fail(check_r.error());     \
  } while (0)

// Accepts z, Z or utc in any case as 0. Otherwise it takes a sign, two hour digits, any run of ':'
// and white space, and two minute digits: "+05:30" is 19800 and "-0800" is -28800. Hours up to 99
// pass here; the caller's one-day bound refuses them.
tl::expected<std::int64_t, std::string> offset_seconds(std::string_view& s) {
  if (!s.empty() && (s[0] == 'z' || s[0] == 'Z')) {
    s.remove_prefix(1);
    return 0;
  }
  if (!s.empty() && (s[0] == 'u' || s[0] == 'U')) {
    // ORing with 32 lowers an ASCII letter, so UTC, Utc and utc all match.
    if (s.size() >= 3 && (s[1] | 32) == 't' && (s[2] | 32) == 'c') {
      s.remove_prefix(3);
      return 0;
    }
    return Fail(kInvalid);
  }
  if (s.empty()) return Fail(kTooShort);
  if (s[0] != '+' && s[0] != '-') return Fail(kInvalid);
  const bool negative = s[0] == '-';
  s.remove_prefix(1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.size() < 2) return Fail(kTooShort);
  if (!digit(s[0]) || !digit(s[1])) return Fail(kInvalid);
  const int hours = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  while (true) {
    const auto before = s.size();
    while (!s.empty() && s[0] == ':') s.remove_prefix(1);
    trim_left(s);
    if (s.size() == before) break;
  }
  if (s.size() < 2) return Fail(kTooShort);
  // Minutes 60 to 99 are well-formed but out of range, so they get a different error from
  // non-digits.
  if (s[0] >= '6' && s[0] <= '9' && digit(s[1])) return Fail(kOutOfRange);
  if (!(s[0] >= '0' && s[0] <= '5') || !digit(s[1])) return Fail(kInvalid);
  const int minutes = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  const std::int64_t seconds = hours * 3600 + minutes * 60;
  return negative ? -seconds : seconds;
}

}  // namespace

tl::expected<DateTime, std::string> parse_date_time(std::string_view s) {
  // Syntax first; every range is judged only once the whole text is read.
  trim_left(s);
  std::int64_t year = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    const bool negative = s[0] == '-';
    s.remove_prefix(1);
    // A signed year may have any number of digits; an unsigned one has at most four.
    QJ_TRY(v, number(s, SIZE_MAX));
    year = negative ? -v : v;
  } else {
    QJ_TRY(v, number(s, 4));
    year = v;
  }
  // A year beyond int32 fails at once, before the rest of the text is read.
  if (year < INT32_MIN || year > INT32_MAX) return Fail(kOutOfRange);
  trim_left(s);
  QJ_CHECK(literal(s, '-'));
  trim_left(s);
  QJ_TRY(month, number(s, 2));
  trim_left(s);
  QJ_CHECK(literal(s, '-'));
  trim_left(s);
  QJ_TRY(day, number(s, 2));
  // A date with no time after it is not enough for one instant.
  if (s.empty()) return Fail(kNotEnough);
  if (s[0] != 'T' && s[0] != ' ') return Fail(kInvalid);
  s.remove_prefix(1);

  trim_left(s);
  QJ_TRY(hour, number(s, 2));
  trim_left(s);
  QJ_CHECK(literal(s, ':'));
  trim_left(s);
  QJ_TRY(minute, number(s, 2));
  trim_left(s);
  QJ_CHECK(literal(s, ':'));
  trim_left(s);
  QJ_TRY(second, number(s, 2));
  std::int64_t nanos = 0;
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    const auto before = s.size();
    QJ_TRY(fraction, number(s, 9));
    static constexpr std::array<std::int64_t, 10> kScale{0,         100'000'000, 10'000'000, 1'000'000, 100'000,
                                                         10'000,    1'000,       100,        10,        1};
    // Scaled by the number of digits read: ".5" is 5 × 100'000'000. Digits past the ninth are
    // skipped, not rounded.
    nanos = fraction * kScale[before - s.size()];
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') s.remove_prefix(1);
  }
  trim_left(s);
  QJ_TRY(offset, offset_seconds(s));
  trim_left(s);
  if (!s.empty()) return Fail(kTooLong);

  // The offset stays within a day, so a single day's shift below always suffices.
  if (offset <= -86400 || offset >= 86400) return Fail(kOutOfRange);
  if (!is_valid_date(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) || hour > 23 ||
      minute > 59 || second > 60)
    return Fail(kOutOfRange);
  if (second == 60) {
    second = 59;
    nanos += 1'000'000'000;
  }
  // The offset moves whole seconds; a leap second stays a leap second.
  std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Example: 2024-03-01T01:00:00+02:00 gives 3600 − 7200 = −3600, which becomes 82800 on
  // 2024-02-29.
  std::int64_t secs = hour * 3600 + minute * 60 + second - offset;
  if (secs < 0) {
    secs += 86400;
    --days;
  } else if (secs >= 86400) {
    secs -= 86400;
    ++days;
  }
  // Checked after the shift, so a date at the edge of the year range that is moved across midnight
  // fails.
  if (days < kMinDays || days > kMaxDays) return Fail(kOutOfRange);
  return DateTime{days, static_cast<std::uint32_t>(secs), static_cast<std::uint32_t>(nanos)};
}

#undef QJ_TRY
#undef QJ_CHECK

std::string format_date_time(const DateTime& value) {
  const CivilDate date = value.date();
  std::string out;
  // Years 0 to 9999 get four digits; others get a sign and at least four digits: -1 is "-0001" and
  // 10000 is "+10000".
  if (date.year >= 0 && date.year <= 9999)
    out = fmt::format("{:04}", date.year);
  else
    out = fmt::format("{:+05}", date.year);
  std::uint32_t second = value.seconds % 60;
  std::uint32_t nanos = value.nanos;
  // A leap second is shown as second 60 with the nanoseconds that remain.
  if (nanos >= 1'000'000'000) {
    second += 1;
    nanos -= 1'000'000'000;
  }
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, value.seconds / 3600,
                     value.seconds / 60 % 60, second);
  // Uses the fewest of 3, 6 or 9 digits that hold the nanoseconds exactly: 500'000'000 is ".500"
  // and 1'500 is ".000001500"; zero gets no fraction.
  if (nanos == 0) {
  } else if (nanos % 1'000'000 == 0) {
    out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  out += 'Z';
  return out;
}

}  // namespace quorent::json
