#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorent::json {

// Writes JSON text in one pass into a growing buffer. Pretty: two spaces per
// level, ": " after keys, "," and a line feed between members, "{}" and "[]"
// for empty containers, nothing after the last bracket. Lines: the lines of
// Pretty with the indentation of each indented line cut to one space, for a
// reader that puts it back. Compact: no white space at all. Strings escape only '"', '\', and bytes below 0x20 (\b \t \n
// \f \r, else \u00xx); "/", 0x7F and UTF-8 pass unchanged.
class JsonWriter {
 public:
  enum class Style { Compact, Pretty, Lines };

  explicit JsonWriter(Style style = Style::Compact);

  void null();
  void boolean(bool value);
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  // Shortest round-trip form; a number that is not finite is written null.
  void floating(double value);
  // A number as a JSON text wrote it, which the caller has read as one.
  void number_text(std::string_view text);
  void string(std::string_view value);
  void value(const nlohmann::ordered_json& value);

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  // Stops writing the elements and members of a value given to `value` once
  // the text is longer than `bytes`: the text is then cut short, and its
  // length says so. For callers that refuse a text that long anyway, so that a
  // value whose layout multiplies its size is not laid out whole first.
  void limit(std::size_t bytes) { limit_ = bytes; }
  bool past_limit() const { return out_.size() > limit_; }

  // Room for a text of `bytes`, for a caller that knows about how long it will be.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_and_indent(std::size_t depth);

  Style style_;
  std::string out_;
  // Per open container: whether it has a member yet.
  std::vector<bool> open_;
  bool after_key_ = false;
  std::size_t limit_ = static_cast<std::size_t>(-1);
};

void write_escaped_string(std::string& out, std::string_view value);

std::string to_pretty_json(const nlohmann::ordered_json& value);
std::string to_compact_json(const nlohmann::ordered_json& value);

}  // namespace quorent::json
