#pragma once

// Small UTF-8 helpers for texts already known to be valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorent::global_config::unicode_text {

// The code point starting at text[at] and its length in bytes. A stray or cut
// sequence counts as one byte standing for itself.
inline std::uint32_t decode(std::string_view text, std::size_t at, std::size_t& length) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[at + i])); };
  const std::uint32_t first = byte(0);
  std::size_t n = 1;
  if (first >= 0xF0) {
    n = 4;
  } else if (first >= 0xE0) {
    n = 3;
  } else if (first >= 0xC0) {
    n = 2;
  }
  if (n == 1 || at + n > text.size()) {
    length = 1;
    return first;
  }
  length = n;
  std::uint32_t cp = first & (0x7Fu >> n);
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (byte(i) & 0x3Fu);
  return cp;
}

// The Unicode White_Space property.
constexpr bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Offset of the first byte of the last code point (text not empty).
inline std::size_t last_char_start(std::string_view text) {
  std::size_t at = text.size() - 1;
  while (at > 0 && (static_cast<std::uint8_t>(text[at]) & 0xC0u) == 0x80u) --at;
  return at;
}

inline std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!is_white_space(decode(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = begin + last_char_start(text.substr(begin, end - begin));
    std::size_t length = 0;
    if (!is_white_space(decode(text, start, length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

inline std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    decode(text, at, length);
    at += length;
    ++count;
  }
  return count;
}

}  // namespace quorent::global_config::unicode_text
