#include "analytics/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace quorent::analytics {
namespace {

using analytics_event::JsonMap;

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8_sequence_length(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // allowed range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    length = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    length = 3;
    if (b0 == 0xe0) low = 0xa0;   // no overlong forms
    if (b0 == 0xed) high = 0x9f;  // no surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    length = 4;
    if (b0 == 0xf0) low = 0x90;
    if (b0 == 0xf4) high = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  const auto b1 = static_cast<unsigned char>(text[1]);
  if (b1 < low || b1 > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80 || b > 0xbf) return 0;
  }
  return length;
}

tl::expected<void, JsonError> append_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t plain_from = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      const std::size_t length = utf8_sequence_length(text.substr(i));
      if (length == 0) {
        return tl::unexpected(JsonError{fmt::format("invalid UTF-8 at byte {} of a string", i)});
      }
      i += length;
      continue;
    }
    if (byte >= 0x20 && byte != '"' && byte != '\\') {
      ++i;
      continue;
    }
    out.append(text.substr(plain_from, i - plain_from));
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0a: out += "\\n"; break;
      case 0x0c: out += "\\f"; break;
      case 0x0d: out += "\\r"; break;
      default: {
        constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xf];
      }
    }
    plain_from = ++i;
  }
  out.append(text.substr(plain_from));
  out += '"';
  return {};
}

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace

void append_json_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest round-trip digits, then laid out by the rules of the wire form.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  if (scientific.front() == '-') {
    out += '-';
    scientific.remove_prefix(1);
  }
  const std::size_t e = scientific.find('e');
  std::string digits;
  for (const char c : scientific.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exponent_text = scientific.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    append_integer(out, point - 1);
  }
}

tl::expected<void, JsonError> append_json(std::string& out, const JsonMap& value) {
  switch (value.type()) {
    case JsonMap::value_t::null: out += "null"; return {};
    case JsonMap::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return {};
    case JsonMap::value_t::number_integer: append_integer(out, value.get<std::int64_t>()); return {};
    case JsonMap::value_t::number_unsigned: append_integer(out, value.get<std::uint64_t>()); return {};
    case JsonMap::value_t::number_float: append_json_float(out, value.get<double>()); return {};
    case JsonMap::value_t::string: return append_string(out, value.get_ref<const std::string&>());
    case JsonMap::value_t::array: {
      out += '[';
      bool first = true;
      for (const JsonMap& element : value) {
        if (!first) out += ',';
        first = false;
        if (auto written = append_json(out, element); !written) return written;
      }
      out += ']';
      return {};
    }
    case JsonMap::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (auto written = append_string(out, it.key()); !written) return written;
        out += ':';
        if (auto written = append_json(out, it.value()); !written) return written;
      }
      out += '}';
      return {};
    }
    case JsonMap::value_t::binary: return tl::unexpected(JsonError{"binary values have no JSON form"});
    case JsonMap::value_t::discarded: break;
  }
  return tl::unexpected(JsonError{"a discarded value has no JSON form"});
}

tl::expected<std::string, JsonError> to_compact_json(const JsonMap& value) {
  std::string out;
  if (auto written = append_json(out, value); !written) return tl::unexpected(std::move(written.error()));
  return out;
}

}  // namespace quorent::analytics
