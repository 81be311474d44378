#pragma once

// Byte-level readers of the names the supervised processes and the system hand us.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorent::watchdog_server::text {

// True when a valid UTF-8 text holds a control character (C0, DEL or C1).
bool has_control_character(std::string_view utf8);

// True when every character of a valid UTF-8 text is numeric in the Unicode sense
// (decimal digits of any script, letter numbers, other numbers); true for "".
bool all_numeric(std::string_view utf8);

// An optional "+" and one or more ASCII digits, no larger than 4294967295.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text);

}  // namespace quorent::watchdog_server::text
