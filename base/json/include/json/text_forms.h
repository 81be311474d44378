#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorent::json {

// Shortest decimal text that reads back as the same double: plain decimal for
// magnitudes in [1e-5, 1e16) with ".0" after whole numbers, otherwise
// d[.ddd]e<exp>. Negative zero is "-0.0". Only for finite numbers.
std::string format_double(double value);

// A text as a quoted literal for diagnostics: quotation marks around it, a
// backslash before '"' and '\', \t \r \n \0 for those bytes, \u{x} for other
// non-printable characters and combining marks, everything else unchanged.
std::string quoted_debug(std::string_view text);

// What was found where another kind of value was expected, as it appears in
// "invalid type" and "invalid value" messages.
struct Unexpected {
  enum class Kind { Null, Boolean, Unsigned, Signed, Float, String, Sequence, Map, UnitVariant };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string_view string_value;

  static Unexpected of(const nlohmann::ordered_json& value);
  static Unexpected unsigned_integer(std::uint64_t v) { return {Kind::Unsigned, false, v, 0, 0, {}}; }
  static Unexpected signed_integer(std::int64_t v) { return {Kind::Signed, false, 0, v, 0, {}}; }
  static Unexpected floating(double v) { return {Kind::Float, false, 0, 0, v, {}}; }

  // With `redact` the value itself (never its kind) is replaced by a fixed
  // placeholder, for values that may hold a secret.
  std::string text(bool redact = false) const;
};

inline constexpr std::string_view kRedacted = "<redacted>";

std::string invalid_type(const Unexpected& found, std::string_view expected, bool redact = false);
std::string invalid_value(const Unexpected& found, std::string_view expected, bool redact = false);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);

}  // namespace quorent::json
