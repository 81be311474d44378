#pragma once

// What tests look for in a text: a log, a report, a stream's output.

#include <cstddef>
#include <string_view>

namespace quorent::test_support {

// How many times `part` stands in `text`, without overlaps.
inline std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

}  // namespace quorent::test_support
