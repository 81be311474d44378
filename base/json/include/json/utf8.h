#pragma once

// Well-formed UTF-8 as every text boundary of the system checks it: overlong
// forms, surrogates and values above U+10FFFF are ill-formed.

#include <cstddef>
#include <optional>
#include <string_view>

namespace quorent::json {

// Length of the well-formed sequence that starts at text[at], or 0 when the bytes
// there do not start one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// Offset of the first byte that does not start a well-formed sequence, or nothing
// when the whole text is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return !first_invalid_utf8(text).has_value(); }

}  // namespace quorent::json
