#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/error.h"
#include "json/string_list.h"

namespace quorent::json {

class JsonWriter;

// A number as the reader classifies it: integers without fraction or exponent
// that fit 64 bits are unsigned (non-negative) or negative; everything else,
// -0 included, is floating point.
struct Number {
  enum class Kind { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0;
  // As written; a view into the reader's text.
  std::string_view text;
};

// One forward pass over the bytes of a JSON text. Positions are computed only
// when an error is made: line = 1 + line feeds before the point, column =
// bytes after the last of them. Each error uses one of four positions: at the
// offending byte (error_at_byte with the byte not consumed, or error_here
// after consuming it), before it (error_here, not consumed), after a token
// (error_here) or at the end (either, at the end).
class TextReader {
 public:
  static constexpr int kDepthLimit = 128;
  // Whether the arrays and objects of a skipped value take depth levels as
  // those read do (so nesting is bounded wherever it stands), or are free.
  enum class SkipDepth { Counted, Free };

  explicit TextReader(std::string_view text, SkipDepth skip_depth = SkipDepth::Counted)
      : text_(text), skip_depth_(skip_depth) {}
  // Not copied: a copy would either duplicate the reader's buffers (a decoded
  // string of a megabyte, say) or silently leave them out. fork() makes a second
  // reader with buffers of its own; mark() and return_to() bring one back.
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;
  TextReader(TextReader&&) noexcept = default;
  TextReader& operator=(TextReader&&) noexcept = default;
  ~TextReader() = default;

  // A second reader of the same text that stands where this one stands, at its
  // depth, with buffers of its own: what this one decoded last is no part of it,
  // so a reader forked at each level of a walk costs no copy of a text. For a walk
  // ahead (or a walk again) that leaves this one where it is.
  TextReader fork() const {
    TextReader forked(text_, skip_depth_);
    forked.index_ = index_;
    forked.depth_ = depth_;
    return forked;
  }

  // Where the reader stands and its depth, for a walk that reads part of the text
  // again: a reader of the same text (this one, or one forked from it) returns
  // there with return_to.
  class Mark {
   private:
    friend class TextReader;
    Mark(std::size_t index, int depth) : index_(index), depth_(depth) {}
    std::size_t index_;
    int depth_;
  };
  Mark mark() const { return Mark(index_, depth_); }
  // Keeps the buffers: only what they hold until the next string is read changes.
  void return_to(const Mark& mark) {
    index_ = mark.index_;
    depth_ = mark.depth_;
  }

  int peek() const { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1; }
  // Skips JSON white space (space, tab, line feed, carriage return) and peeks.
  int peek_past_whitespace();
  void eat() { ++index_; }
  std::size_t offset() const { return index_; }

  JsonReadError error_here(std::string message) const;
  JsonReadError error_at_byte(std::string message) const;
  // Gives an error without position the reader's current position.
  void fix_position(JsonReadError& error) const;
  template <class T>
  Result<T> fixed(Result<T> result) const {
    if (!result) fix_position(result.error());
    return result;
  }

  // Takes one depth level for the array or object whose bracket is next.
  Result<void> enter();
  void leave() { ++depth_; }

  // The rest of null, true or false after its first letter.
  Result<void> parse_ident(std::string_view rest);
  // A string whose opening quote was consumed, escapes decoded. The view lives
  // until the next string is read.
  Result<std::string_view> parse_string();
  // A string whose opening quote was consumed, with parse_string's errors, and
  // nothing decoded: checking a string of a megabyte takes no buffer for it.
  Result<void> check_string();
  // At '-' or a digit.
  Result<Number> parse_number();
  // After a key: white space and ':'.
  Result<void> parse_colon();
  // Checks and drops one value without recursion, its containers taking depth
  // levels as the reader was told.
  Result<void> skip_value();
  // Checks and drops one value as skip_value does, and gives its text.
  Result<std::string_view> skip_value_text();
  // Reads one value of any kind into a JSON value, taking depth levels.
  Result<nlohmann::ordered_json> parse_value();
  // Reads one value as parse_value does, with the same errors and depth levels,
  // and keeps nothing of it.
  Result<void> check_value();
  // Checks one value as check_value does, and gives its text.
  Result<std::string_view> check_value_text();
  // Reads one value as parse_value does, with the same errors and depth levels,
  // but of an array or object keeps only its kind: an empty one stands for it.
  // For readers that refuse any array or object by its kind alone, so that a
  // large one costs nothing.
  Result<nlohmann::ordered_json> parse_shallow_value();

  // Closing checks of an array or object read into a record.
  Result<void> end_seq();
  Result<void> end_map();
  // Only white space may follow the one value.
  Result<void> finish();

  // The error for a value of the wrong kind at the next byte: scalars are read
  // in full first (their own errors win), arrays and objects are not entered.
  JsonReadError invalid_type_here(std::string_view expected, bool redact = false);

 private:
  // The writing of a checked text in another order than its own (reader.cpp),
  // which goes back or on to the offsets an earlier walk of the text found.
  friend class NotedTextReader;
  void seek(std::size_t offset) { index_ = offset; }

  // The code point of the escape whose backslash was consumed.
  Result<std::uint32_t> read_escape();
  template <bool Decode>
  Result<std::string_view> read_string();
  Result<std::uint16_t> decode_hex_escape();
  Result<void> skip_string();
  Result<void> skip_number();
  void append_code_point(std::uint32_t cp);

  std::string_view text_;
  SkipDepth skip_depth_;
  std::size_t index_ = 0;
  int depth_ = kDepthLimit;
  std::string scratch_;
  std::string skip_stack_;
};

// Walks the elements of an array whose '[' was consumed.
class SeqAccess {
 public:
  explicit SeqAccess(TextReader& reader) : reader_(reader) {}
  // true when an element starts at the next byte; false at the closing ']'
  // (left for end_seq).
  Result<bool> next();

 private:
  TextReader& reader_;
  bool first_ = true;
};

// Walks the members of an object whose '{' was consumed.
class MapAccess {
 public:
  explicit MapAccess(TextReader& reader) : reader_(reader) {}
  // The next key, or nothing at the closing '}' (left for end_map). The view
  // lives until the next string is read.
  Result<std::optional<std::string_view>> next_key();

 private:
  TextReader& reader_;
  bool first_ = true;
};

// The walk of an array or object whose opening bracket is next, shared by every
// reader of values and records so that all of them fail alike: `element` reads the
// value at the next byte (given its index), `member` the value after a key and
// its colon (given the key, whose view lives until the next string is read).
template <class Element>
Result<void> read_array(TextReader& reader, Element&& element) {
  if (auto r = reader.enter(); !r) return r;
  reader.eat();
  Result<void> body;
  SeqAccess seq(reader);
  for (std::size_t index = 0;; ++index) {
    auto more = seq.next();
    if (!more) {
      body = tl::unexpected(more.error());
      break;
    }
    if (!*more) break;
    body = element(index);
    if (!body) break;
  }
  reader.leave();
  auto end = reader.end_seq();
  if (!body) return body;
  return end;
}

template <class Member>
Result<void> read_object(TextReader& reader, Member&& member) {
  if (auto r = reader.enter(); !r) return r;
  reader.eat();
  Result<void> body;
  MapAccess map(reader);
  while (true) {
    auto key = map.next_key();
    if (!key) {
      body = tl::unexpected(key.error());
      break;
    }
    if (!*key) break;
    const std::string_view name = **key;
    body = reader.parse_colon();
    if (!body) break;
    body = member(name);
    if (!body) break;
  }
  reader.leave();
  auto end = reader.end_map();
  if (!body) return body;
  return end;
}

// Parses a whole text as one JSON value: every container takes a depth level
// (the 128th nested one fails), a key given twice keeps its first place and
// its last value, and only white space may follow the value.
Result<nlohmann::ordered_json> parse_json_value(std::string_view text);

// Whether parse_json_value would read the text, and its error if not, without
// building the value.
Result<void> check_json_text(std::string_view text);

// Part of the value parse_json_value would read, with its errors: of an object
// the members whose key `keep_member` takes (repeated keys merged the same way),
// of an array its first `kept_elements` elements and the count of all (in
// `elements`); any other value whole. `keep_member` is asked of each member in
// text order. What is left out is checked and dropped as it is read, so a large
// text costs no more memory than the part it yields; or, with `leave_member`,
// each member left out is given to it with the reader at its value, which it
// reads with parse_value's errors.
struct JsonPart {
  nlohmann::ordered_json value;
  std::size_t elements = 0;
};
using LeaveMember = std::function<Result<void>(std::string_view key, TextReader& value)>;
Result<JsonPart> parse_json_part(std::string_view text, const std::function<bool(std::string_view)>& keep_member,
                                 std::size_t kept_elements, const LeaveMember& leave_member = {});

// The members of the object at the reader's next byte as its parse holds them:
// each key once, in the place of its first occurrence, with the text of its last
// value (a view into the reader's text); with parse_value's errors. Costs the keys
// and a view per member, never a value.
struct ParsedMembers {
  StringList keys;
  std::vector<std::string_view> values;
};
Result<ParsedMembers> parse_members(TextReader& reader);

// Writes the one value of a text as writer.value writes the value parse_json_value
// reads of it, with its errors, but one member at a time: what a large text costs
// is the keys of the objects open at once and the places of the members of objects
// that repeat a key, never a JSON value of it. The text is checked whole first (an
// error writes nothing), then written by one reader: each byte is read a few times
// at most however deep it stands, and one string at a time is decoded.
Result<void> write_parsed_text(std::string_view text, JsonWriter& writer);

}  // namespace quorent::json
