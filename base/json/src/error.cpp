/*
 * Formats a JsonReadError for people and logs: text() adds the line and column unless line is 0,
 * debug() quotes the message, and << streams debug().
 */
#include "json/error.h"

#include <fmt/format.h>

#include "json/text_forms.h"

namespace quorent::json {

std::string JsonReadError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string JsonReadError::debug() const {
  return fmt::format("Error({}, line: {}, column: {})", quoted_debug(message), line, column);
}

std::ostream& operator<<(std::ostream& out, const JsonReadError& error) { return out << error.debug(); }

}  // namespace quorent::json
