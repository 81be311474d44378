/*
 * Builds the text used in output and error messages: a shortest round-trip layout for doubles, a
 * debug quoting of strings, and the invalid-type, invalid-value, length, field and variant
 * messages. Unexpected records a JSON value's kind and scalar payload so text() can describe it,
 * optionally with the value redacted. format_double is shared with the writer's floats, and
 * quoted_debug decodes UTF-8 itself to escape what would not show plainly.
 */
#include "json/text_forms.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <unicode/uchar.h>

namespace quorent::json {

std::string format_double(double value) {
  // to_chars gives the shortest round-trip digits; the layout is ours.
  char buffer[64];
  // Scientific form puts one digit before the point, so the exponent alone fixes where the point
  // goes; 1234.5 gives "1.2345e+03".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_at = sci.find('e');
  std::string digits;
  // Drops the point, so "1.2345" becomes digits "12345".
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  // Skips a '+' since from_chars takes none; "e+03" reads 3 and "e-07" reads -7.
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+'), sci.data() + sci.size(), exponent);
  // Zero keeps its sign, so negative zero prints as "-0.0".
  if (digits == "0") return out + "0.0";

  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  // Plain decimals for point -4 through 16: 1234.5 has point 4 and prints "1234.5", while 1e20 has
  // point 21 and takes the exponent form "1e20".
  if (point > -5 && point <= 16) {
    // Whole numbers pad with zeros and end in ".0": 1.5e3 gives digits "15", point 4, so "1500.0".
    if (point >= length) {
      out += digits;
      out.append(static_cast<std::size_t>(point - length), '0');
      out += ".0";
    } else if (point > 0) {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    } else {
      // 0.00012 has exponent -4 and point -3, so three zeros follow "0." before "12".
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    }
    return out;
  }
  // Exponent form has no '+' and no padded zeros: 1.5e-7 prints "1.5e-7".
  out += digits[0];
  if (length > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += std::to_string(exponent);
  return out;
}

namespace {

// Decodes one UTF-8 character; malformed input yields U+FFFD for one byte.
char32_t next_code_point(std::string_view text, std::size_t& i, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  // Checks the bound before reading, so a sequence cut off at the end of the text falls back to
  // U+FFFD.
  auto cont = [&](std::size_t k) {
    return i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
  };
  auto at = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F); };
  // Any rejected branch leaves U+FFFD with length 1, so the caller resumes at the very next byte.
  char32_t cp = 0xFFFD;
  length = 1;
  if (b0 < 0x80) {
    cp = b0;
  } else if (b0 >= 0xC2 && b0 < 0xE0 && cont(1)) {
    cp = (static_cast<char32_t>(b0 & 0x1F) << 6) | at(1);
    length = 2;
  } else if (b0 >= 0xE0 && b0 < 0xF0 && cont(1) && cont(2)) {
    const char32_t c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
    // Rejects overlong three-byte forms and UTF-16 surrogate halves.
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
      cp = c;
      length = 3;
    }
  } else if (b0 >= 0xF0 && b0 < 0xF5 && cont(1) && cont(2) && cont(3)) {
    const char32_t c = (static_cast<char32_t>(b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    // A lead of F0 can be overlong and F4 can exceed U+10FFFF, hence the range check.
    if (c >= 0x10000 && c <= 0x10FFFF) {
      cp = c;
      length = 4;
    }
  }
  i += length;
  return cp;
}

bool is_printable(char32_t cp) {
  // Plain space is let through first because its category, space separator, is rejected below
  // along with other spacing.
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string quoted_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    std::size_t length = 0;
    const char32_t cp = next_code_point(text, i, length);
    switch (cp) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    // A decode failure becomes a literal U+FFFD; a real U+FFFD in the input is three bytes long
    // and is copied as is by the last branch.
    if (cp == 0xFFFD && length == 1 && static_cast<unsigned char>(text[start]) >= 0x80) {
      out += "\xEF\xBF\xBD";
    } else if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND) || !is_printable(cp)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      out.append(text.substr(start, length));
    }
  }
  out.push_back('"');
  return out;
}

Unexpected Unexpected::of(const nlohmann::ordered_json& value) {
  using value_t = nlohmann::ordered_json::value_t;
  Unexpected u;
  switch (value.type()) {
    case value_t::boolean:
      u.kind = Kind::Boolean;
      u.boolean = value.get<bool>();
      break;
    case value_t::number_unsigned:
      u.kind = Kind::Unsigned;
      u.unsigned_value = value.get<std::uint64_t>();
      break;
    case value_t::number_integer: {
      const auto v = value.get<std::int64_t>();
      // Non-negative signed values are folded into Unsigned, so 5 is described the same whichever
      // way the parser stored it.
      if (v >= 0) {
        u.kind = Kind::Unsigned;
        u.unsigned_value = static_cast<std::uint64_t>(v);
      } else {
        u.kind = Kind::Signed;
        u.signed_value = v;
      }
      break;
    }
    case value_t::number_float:
      u.kind = Kind::Float;
      u.float_value = value.get<double>();
      break;
    case value_t::string:
      u.kind = Kind::String;
      u.string_value = value.get_ref<const std::string&>();
      break;
    case value_t::array: u.kind = Kind::Sequence; break;
    case value_t::object: u.kind = Kind::Map; break;
    default: u.kind = Kind::Null; break;
  }
  return u;
}

std::string Unexpected::text(bool redact) const {
  // Redacting hides only the value; the kind word such as "integer" still appears in the text.
  auto shown = [&](std::string value) { return redact ? std::string(kRedacted) : value; };
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return fmt::format("boolean `{}`", shown(boolean ? "true" : "false"));
    case Kind::Unsigned: return fmt::format("integer `{}`", shown(std::to_string(unsigned_value)));
    case Kind::Signed: return fmt::format("integer `{}`", shown(std::to_string(signed_value)));
    case Kind::Float:
      return fmt::format("floating point `{}`",
                         shown(std::isfinite(float_value) ? format_double(float_value) : std::string("NaN")));
    case Kind::String:
      return "string " + (redact ? quoted_debug(kRedacted) : quoted_debug(string_value));
    case Kind::Sequence: return "sequence";
    case Kind::Map: return "map";
    case Kind::UnitVariant: return "unit variant";
  }
  return "null";
}

std::string invalid_type(const Unexpected& found, std::string_view expected, bool redact) {
  return fmt::format("invalid type: {}, expected {}", found.text(redact), expected);
}

std::string invalid_value(const Unexpected& found, std::string_view expected, bool redact) {
  return fmt::format("invalid value: {}, expected {}", found.text(redact), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

// Wording follows the count: "there are no variants", "`a`", "`a` or `b`", or "one of `a`, `b`,
// `c`".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string expected;
  if (names.empty()) {
    expected = "there are no variants";
  } else if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i != 0) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", name, expected);
}

}  // namespace quorent::json
