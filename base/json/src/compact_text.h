#pragma once

// Values kept as the compact text to_compact_json would write of them once
// parsed, but with every number as it was written, made and written without
// building the value: a value costs about its text, where as a JSON value it
// costs tens of bytes per element.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/error.h"
#include "json/reader.h"
#include "json/writer.h"

namespace quorent::json::detail {

// One object's members in compact text, one after another in `text`: each
// member's escaped key, then its value's text; `bounds` holds where each key and
// each value ends. A few bytes per member beyond the text itself, however many
// members there are. Escaped keys are equal exactly when the keys are, since
// the writer escapes one way.
struct CompactObject {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> bounds;

  std::size_t size() const { return bounds.size(); }
  void add_key(std::string_view key) {
    write_escaped_string(text, key);
    bounds.emplace_back(text.size(), text.size());
  }
  void end_value() { bounds.back().second = text.size(); }
  std::string_view key(std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : bounds[i - 1].second;
    return std::string_view(text).substr(start, bounds[i].first - start);
  }
  std::string_view value(std::size_t i) const {
    return std::string_view(text).substr(bounds[i].first, bounds[i].second - bounds[i].first);
  }
  // The member at `place`, with the value of the member at `value_from`.
  void append_member(std::string& out, std::size_t place, std::size_t value_from) const {
    out += key(place);
    out += ':';
    out += value(value_from);
  }
};

// Appends the value at the reader's next byte as to_compact_json would write it
// once parsed: repeated keys merged, strings in the writer's form, numbers as
// written; with parse_value's errors and depth levels, and nothing appended on an
// error. Checked first, then written by a second reader: the cost follows the
// value's size, never its depth.
Result<void> append_compact(TextReader& reader, std::string& out);

// Members in compact text (`"key":value` with commas between, no braces, so
// that a value as deep as a value may be stays within the depth limit): each
// one's key, with the reader at its value, which `member` reads.
Result<void> for_each_compact_member(std::string_view members,
                                     const std::function<Result<void>(std::string_view, TextReader&)>& member);

// Writes such members into the writer's open object, each as writer.value would
// write its value parsed, numbers as they stand in the text. Like writer.value,
// stops laying out elements and members once the writer is past its limit.
void write_compact_members(std::string_view members, JsonWriter& writer);

}  // namespace quorent::json::detail
