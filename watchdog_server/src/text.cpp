/*
 * Walks UTF-8 text with ICU one code point at a time to classify characters, and parses plain
 * decimal numbers. Both classifiers share for_each_code_point, whose visitor returns false to stop
 * early; a stop is still reported as valid text.
 */
#include "text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <limits>

namespace quorent::watchdog_server::text {
namespace {

// Calls `visit` with each code point; false on the first malformed sequence.
template <typename Visit>
bool for_each_code_point(std::string_view bytes, Visit visit) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 c = 0;
    // U8_NEXT advances offset past one sequence and sets c negative when the bytes are malformed.
    U8_NEXT(data, offset, length, c);
    if (c < 0) return false;
    if (!visit(c)) return true;
  }
  return true;
}

}  // namespace

bool has_control_character(std::string_view utf8) {
  bool found = false;
  for_each_code_point(utf8, [&](UChar32 c) {
    // Overwritten on each character, but the walk stops at the first control character, so true
    // sticks.
    found = u_charType(c) == U_CONTROL_CHAR;
    return !found;
  });
  return found;
}

bool all_numeric(std::string_view utf8) {
  bool numeric = true;
  bool valid = for_each_code_point(utf8, [&](UChar32 c) {
    auto type = u_charType(c);
    // With no characters nothing is visited and numeric stays true; malformed text gives false
    // through valid.
    numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    return numeric;
  });
  return valid && numeric;
}

std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) {
  // A lone "+" becomes empty and is rejected below; leading zeros are accepted.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit in 64 bits, so the running value never exceeds 2^32 before the next
    // multiply: "4294967295" passes and "4294967296" fails.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace quorent::watchdog_server::text
