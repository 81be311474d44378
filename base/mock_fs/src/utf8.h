#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace quorent::mock_fs::detail {

// Offset of the first byte that does not start a well-formed UTF-8 sequence
// (overlong forms, surrogates and values above U+10FFFF are ill-formed), or
// nothing when the whole text is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

}  // namespace quorent::mock_fs::detail
