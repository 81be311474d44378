#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include <tl/expected.hpp>

namespace quorent::json {

// The one error of every JSON reader in the system. A line of 0 means the error
// has no position (every error about a parsed value); text-road errors always
// carry a line of 1 or more and a column counted in bytes.
struct JsonReadError {
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  bool has_position() const { return line != 0; }
  // The message, followed by " at line L column C" when there is a position.
  std::string text() const;
  // Error("message", line: L, column: C) with the message quoted and escaped.
  std::string debug() const;

  friend bool operator==(const JsonReadError&, const JsonReadError&) = default;
};

std::ostream& operator<<(std::ostream& out, const JsonReadError& error);

template <class T>
using Result = tl::expected<T, JsonReadError>;

inline tl::unexpected<JsonReadError> fail(std::string message) {
  return tl::unexpected(JsonReadError{std::move(message), 0, 0});
}

}  // namespace quorent::json
