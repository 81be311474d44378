/*
 * Reads JSON text through TextReader, a cursor over a string_view whose failures become
 * JsonReadError with a line and column, and builds on it ways to check, skip or parse a value into
 * nlohmann::ordered_json, or copy it to a JsonWriter or to compact text. A string with escapes
 * decodes into one scratch buffer that the next decoding read clears. An object that gives a key
 * twice keeps one member per key: parse_value merges after reading, while the writing paths first
 * walk the text with check_noting_repeats, sort the noted objects by offset, then walk it again
 * from the value's start with the notes.
 */
#include "json/reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "compact_text.h"
#include "json/text_forms.h"
#include "json/writer.h"
#include "repeated_keys.h"

namespace quorent::json {

namespace {

// Takes an int so that the negative value peek and peek_past_whitespace give at the end of the
// text counts as no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Digits an integer may have that a double holds (its largest is about 1.8e308).
constexpr std::size_t kPlainIntegerDigits = 300;

// Gives 0 to 15 for one hex digit in either case, or -1 for any other byte, which
// decode_hex_escape turns into an invalid escape error.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number whose conversion left the double range was too large
// (rather than too small): the decimal exponent of its first significant digit
// decides, and the two thresholds lie hundreds of powers of ten apart.
bool overflows(std::string_view token) {
  if (!token.empty() && token[0] == '-') token.remove_prefix(1);
  const auto exp_at = token.find_first_of("eE");
  const std::string_view mantissa = token.substr(0, exp_at);
  const auto point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  // magnitude becomes the power of ten of the first nonzero digit: 12.5 gives 1, 0.003 gives -3;
  // an exponent part is then added to it.
  std::int64_t magnitude = 0;
  bool found = false;
  for (std::size_t i = 0; i < whole.size() && !found; ++i) {
    if (whole[i] != '0') {
      magnitude = static_cast<std::int64_t>(whole.size() - i - 1);
      found = true;
    }
  }
  if (!found && point != std::string_view::npos) {
    const std::string_view fraction = mantissa.substr(point + 1);
    for (std::size_t i = 0; i < fraction.size() && !found; ++i) {
      if (fraction[i] != '0') {
        magnitude = -static_cast<std::int64_t>(i + 1);
        found = true;
      }
    }
  }
  // Every digit is zero, so the value is zero, which no range check can reject.
  if (!found) return false;
  if (exp_at != std::string_view::npos) {
    std::string_view exponent = token.substr(exp_at + 1);
    bool negative = false;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
      negative = exponent[0] == '-';
      exponent.remove_prefix(1);
    }
    std::int64_t e = 0;
    // Each exponent digit is folded in but capped at 2^40, so an exponent thousands of digits long
    // cannot overflow int64 and still lies far past both thresholds.
    for (char c : exponent) e = std::min<std::int64_t>(e * 10 + (c - '0'), std::int64_t{1} << 40);
    magnitude += negative ? -e : e;
  }
  // For example 1.5e309 gives 0 + 309 = 309, too large, while 0.001e-400 gives -3 - 400 = -403,
  // too small; parse_number turns the latter into a signed zero.
  return magnitude > 0;
}

using Members = nlohmann::ordered_json::object_t::Container;

// Binds detail::merge_repeated_keys to the pairs of an ordered_json object: first is the key,
// second the value.
void merge_repeated_keys(Members& members) {
  detail::merge_repeated_keys(
      members, [](const auto& m) -> const std::string& { return m.first; },
      [](auto& m) -> nlohmann::ordered_json& { return m.second; });
}

// The objects of a value that give a key twice, noted by the walk that checks the
// value, so that the walk that writes it takes their members as their parse holds
// them: each key once, in the place of its first occurrence, with its last value.
// An object that repeats no key is written as it stands and costs nothing here.
class RepeatedKeyObjects {
 public:
  // Where a member's key is found: past its object's opening brace, or past the
  // value before it (white space and a comma may come first). Of a kept member, the
  // key of its place and the key its value follows.
  struct Member {
    std::size_t key_from = 0;
    std::size_t value_key_from = 0;
  };
  // start is the offset of the opening brace and end the offset the checking walk reached once
  // read_object returned, where write_noted resumes; the kept members are the run of members_ from
  // index first, count long.
  struct Object {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t first = 0;
    std::size_t count = 0;
  };

  // The object whose text runs from `start` to `end`, with where its members'
  // keys are found in text order and the places repeated_key_places gave them.
  void add(std::size_t start, std::size_t end, const std::vector<std::size_t>& keys_from,
           const std::vector<std::size_t>& places) {
    // A place equal to the key count marks a member that is dropped; any other place names the
    // member whose value the kept member at i takes. With keys a, b, a and places {2, 1, 3}, two
    // Members are stored: a's key_from with the second a's key_from, then b's key_from twice.
    Object object{start, end, members_.size(), 0};
    for (std::size_t i = 0; i < keys_from.size(); ++i) {
      if (places[i] == keys_from.size()) continue;
      members_.push_back({keys_from[i], keys_from[places[i]]});
    }
    object.count = members_.size() - object.first;
    objects_.push_back(object);
  }
  // Once every object is noted (an inner one is complete first): found by where
  // each starts from then on.
  void sort_by_start() {
    // add runs as each object completes, so an inner object is stored before the one around it;
    // find's binary search needs order by start, so this runs once, after the walk and before any
    // find.
    std::sort(objects_.begin(), objects_.end(), [](const Object& a, const Object& b) { return a.start < b.start; });
  }
  // The object that starts at `start`, if it repeats a key.
  const Object* find(std::size_t start) const {
    // Only an exact match counts, since an object that repeats no key was never stored.
    const auto found = std::lower_bound(objects_.begin(), objects_.end(), start,
                                        [](const Object& object, std::size_t at) { return object.start < at; });
    return found != objects_.end() && found->start == start ? &*found : nullptr;
  }
  std::span<const Member> members(const Object& object) const {
    return std::span<const Member>(members_).subspan(object.first, object.count);
  }

 private:
  std::vector<Object> objects_;
  std::vector<Member> members_;
};

// Checks the value at the reader as check_value does, with its errors and depth
// levels, and notes each object in it that repeats a key. What it holds at once is
// the keys of the objects open around the reader, and where each key stands.
Result<void> check_noting_repeats(TextReader& reader, RepeatedKeyObjects& repeated) {
  // Only objects need noting: an array recurses element by element so that objects inside it are
  // noted, and any scalar goes to check_value.
  const int b = reader.peek_past_whitespace();
  if (b == '[') return read_array(reader, [&](std::size_t) { return check_noting_repeats(reader, repeated); });
  if (b != '{') return reader.check_value();
  // The offset of the opening brace, which peek_past_whitespace left the reader on; write_noted
  // looks the object up by this same offset.
  const std::size_t start = reader.offset();
  StringList keys;
  std::vector<std::size_t> keys_from;
  // The first key is searched for right after the brace, each later one from where the previous
  // value ended, before its comma, which is what read_key_from expects.
  std::size_t key_from = start + 1;
  auto read = read_object(reader, [&](std::string_view key) -> Result<void> {
    keys.push_back(key);
    keys_from.push_back(key_from);
    auto value = check_noting_repeats(reader, repeated);
    key_from = reader.offset();
    return value;
  });
  if (!read) return read;
  // Reached only when the object read well; places is empty when no key repeats, and then nothing
  // is stored.
  const auto places = detail::repeated_key_places(keys.size(), [&](std::size_t i) { return keys[i]; });
  if (!places.empty()) repeated.add(start, reader.offset(), keys_from, places);
  return {};
}

}  // namespace

// A reader of a text that check_noting_repeats checked and noted, which goes back or
// on to the offsets that walk found: an offset of another walk is where a key or a
// value begins only in the text that walk read.
class NotedTextReader : public TextReader {
 public:
  // Takes over another reader's text and position, and makes TextReader's seek public.
  explicit NotedTextReader(TextReader reader) : TextReader(std::move(reader)) {}
  using TextReader::seek;
};

namespace {

// The key found from `from` (past an object's brace or a member's value), checked
// already; the view lives until the next string is read.
Result<std::string_view> read_key_from(NotedTextReader& reader, std::size_t from) {
  // At the noted offset there is white space, then either the object's first key or the comma
  // before a later key.
  reader.seek(from);
  if (reader.peek_past_whitespace() == ',') reader.eat();
  if (reader.peek_past_whitespace() != '"') return tl::unexpected(reader.error_at_byte("key must be a string"));
  reader.eat();
  return reader.parse_string();
}

// Writes the value at the reader, which check_noting_repeats checked and noted, to
// a sink: one reader over the text, whose one buffer decodes every string, reads
// each byte once (a kept key of an object that repeats one up to twice), taking
// such an object's members from where its kept keys and values stand.
template <class Sink>
Result<void> write_noted(NotedTextReader& reader, const RepeatedKeyObjects& repeated, Sink& sink) {
  const int b = reader.peek_past_whitespace();
  if (b == '[') {
    sink.begin_array();
    auto read = read_array(reader, [&](std::size_t index) {
      sink.element(index);
      return write_noted(reader, repeated, sink);
    });
    sink.end_array();
    return read;
  }
  if (b == '{') {
    // Null when the object repeats no key; its members are then copied in text order.
    const RepeatedKeyObjects::Object* merged = repeated.find(reader.offset());
    sink.begin_object();
    Result<void> read;
    std::size_t index = 0;
    if (merged == nullptr) {
      read = read_object(reader, [&](std::string_view key) {
        sink.key(index++, key);
        return write_noted(reader, repeated, sink);
      });
    } else {
      for (const RepeatedKeyObjects::Member& member : repeated.members(*merged)) {
        auto key = read_key_from(reader, member.key_from);
        if (!key) {
          read = tl::unexpected(key.error());
          break;
        }
        sink.key(index++, *key);
        // Past the key the value follows, and its colon.
        if (member.value_key_from != member.key_from) {
          // A kept member whose value comes from a later occurrence of its key: that occurrence's
          // key is read only to leave the reader at its colon.
          auto value_key = read_key_from(reader, member.value_key_from);
          if (!value_key) {
            read = tl::unexpected(value_key.error());
            break;
          }
        }
        read = reader.parse_colon();
        if (read) read = write_noted(reader, repeated, sink);
        if (!read) break;
      }
      // Members taken from noted offsets leave the reader inside the object, so it jumps to the
      // offset the checking walk reached after it; dropped members' values are never read here.
      reader.seek(merged->end);
    }
    sink.end_object();
    return read;
  }
  if (b == '"') {
    reader.eat();
    auto text = reader.parse_string();
    if (!text) return tl::unexpected(text.error());
    sink.string(*text);
    return {};
  }
  if (b == '-' || is_digit(b)) {
    auto number = reader.parse_number();
    if (!number) return tl::unexpected(number.error());
    sink.number(*number);
    return {};
  }
  auto scalar = reader.parse_value();
  if (!scalar) return tl::unexpected(scalar.error());
  sink.scalar(*scalar);
  return {};
}

// What writer.value writes of the value parsed.
struct ParsedSink {
  JsonWriter& writer;
  void begin_array() { writer.begin_array(); }
  // Nothing to do: the writer is called for each element's value alone.
  void element(std::size_t) {}
  void end_array() { writer.end_array(); }
  void begin_object() { writer.begin_object(); }
  void key(std::size_t, std::string_view key) { writer.key(key); }
  void end_object() { writer.end_object(); }
  void string(std::string_view text) { writer.string(text); }
  void number(const Number& number) {
    switch (number.kind) {
      case Number::Kind::Unsigned: writer.unsigned_integer(number.unsigned_value); return;
      case Number::Kind::Negative: writer.signed_integer(number.negative_value); return;
      case Number::Kind::Float: writer.floating(number.float_value); return;
    }
  }
  void scalar(const nlohmann::ordered_json& value) { writer.value(value); }
};

// What to_compact_json writes of the value parsed, but each number as written.
struct CompactSink {
  std::string& out;
  void begin_array() { out += '['; }
  void element(std::size_t index) {
    // index is 0 for the first element, so a comma goes only between elements; key does the same
    // for members.
    if (index != 0) out += ',';
  }
  void end_array() { out += ']'; }
  void begin_object() { out += '{'; }
  void key(std::size_t index, std::string_view key) {
    if (index != 0) out += ',';
    write_escaped_string(out, key);
    out += ':';
  }
  void end_object() { out += '}'; }
  void string(std::string_view text) { write_escaped_string(out, text); }
  // As written: through a double it would lose digits, range and form that the
  // writer of a newer product put there.
  void number(const Number& number) { out += number.text; }
  // Only null, true and false reach scalar, since write_noted handles strings and numbers itself.
  void scalar(const nlohmann::ordered_json& value) { out += to_compact_json(value); }
};

}  // namespace

namespace detail {

Result<void> append_compact(TextReader& reader, std::string& out) {
  // Puts the reader on the value's first byte, so the fork and the length reserved below both
  // start there.
  reader.peek_past_whitespace();
  // Forked before the check, which moves reader past the value; from starts at the same offset and
  // does the writing walk.
  NotedTextReader from(reader.fork());
  RepeatedKeyObjects repeated;
  // out gets nothing unless the whole value checks.
  if (auto checked = check_noting_repeats(reader, repeated); !checked) return checked;
  // Needed before write_noted, whose find searches by start.
  repeated.sort_by_start();
  // The compact text is never longer than the text read: white space goes, an
  // escape is written as short or shorter, a repeated key drops a member. Room for
  // it at once, rather than a text grown by doubling.
  out.reserve(out.size() + (reader.offset() - from.offset()));
  CompactSink sink{out};
  // On success reader stands past the value, where the caller continues.
  return write_noted(from, repeated, sink);
}

namespace {

// The text is the writer's own, read within the depth it was made in: it fails
// only once the writer is past its limit, and what is left then is left unread.
Result<void> write_compact_value(TextReader& reader, JsonWriter& writer) {
  const int b = reader.peek_past_whitespace();
  Result<void> read;
  if (b == '[') {
    writer.begin_array();
    read = read_array(reader, [&](std::size_t) -> Result<void> {
      // Checked before each element, so a writer past its limit stops the walk; the failure comes
      // back through read_array, and end_array still closes the array.
      if (writer.past_limit()) return fail("past the limit");
      return write_compact_value(reader, writer);
    });
    writer.end_array();
  } else if (b == '{') {
    writer.begin_object();
    read = read_object(reader, [&](std::string_view key) -> Result<void> {
      if (writer.past_limit()) return fail("past the limit");
      writer.key(key);
      return write_compact_value(reader, writer);
    });
    writer.end_object();
  } else if (b == '-' || is_digit(b)) {
    auto number = reader.parse_number();
    if (!number) return tl::unexpected(number.error());
    // The number's text goes out as written, never converted to a double.
    writer.number_text(number->text);
  } else if (b == '"') {
    // Written from the reader's view: a string of a megabyte is not copied again.
    reader.eat();
    auto text = reader.parse_string();
    if (!text) return tl::unexpected(text.error());
    writer.string(*text);
  } else {
    auto scalar = reader.parse_value();
    if (!scalar) return tl::unexpected(scalar.error());
    writer.value(*scalar);
  }
  // read is success for a scalar; for a container it carries the first failure, past_limit's
  // included.
  return read;
}

}  // namespace

Result<void> for_each_compact_member(std::string_view members,
                                     const std::function<Result<void>(std::string_view, TextReader&)>& member) {
  // members is an object's members without its braces, such as "a":1,"b":[2]; each key is read,
  // copied and passed with the reader past its colon to member, which must read exactly its value
  // so that the next pass finds a comma or the end.
  TextReader reader(members);
  while (reader.peek_past_whitespace() >= 0) {
    // peek gives the byte peek_past_whitespace stopped on; a comma before the key is taken if
    // present.
    if (reader.peek() == ',') reader.eat();
    if (reader.peek_past_whitespace() != '"') return tl::unexpected(reader.error_at_byte("key must be a string"));
    reader.eat();
    auto key = reader.parse_string();
    if (!key) return tl::unexpected(key.error());
    // The key's view ends with the next string read.
    const std::string name(*key);
    if (auto colon = reader.parse_colon(); !colon) return colon;
    if (auto read = member(name, reader); !read) return read;
  }
  return {};
}

void write_compact_members(std::string_view members, JsonWriter& writer) {
  (void)for_each_compact_member(members, [&](std::string_view key, TextReader& reader) -> Result<void> {
    if (writer.past_limit()) return fail("past the limit");
    writer.key(key);
    return write_compact_value(reader, writer);
  });
}

}  // namespace detail

// Stops on the first byte that is not a space, line feed, tab or carriage return, without taking
// it, and gives it as 0 to 255, or -1 once the text is used up.
int TextReader::peek_past_whitespace() {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++index_;
  }
  return -1;
}

JsonReadError TextReader::error_here(std::string message) const {
  const std::string_view before = text_.substr(0, index_);
  const auto last_feed = before.rfind('\n');
  const std::size_t line_start = last_feed == std::string_view::npos ? 0 : last_feed + 1;
  const auto feeds = static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n'));
  return JsonReadError{std::move(message), 1 + feeds, index_ - line_start};
}

// One byte further on, so the column names the offending byte itself: the same x gives column 3. A
// probe reader keeps this reader's index still, and the index is capped at the text's end.
JsonReadError TextReader::error_at_byte(std::string message) const {
  TextReader probe(text_);
  probe.index_ = std::min(text_.size(), index_ + 1);
  return probe.error_here(std::move(message));
}

void TextReader::fix_position(JsonReadError& error) const {
  if (error.line != 0) return;
  const JsonReadError positioned = error_here({});
  error.line = positioned.line;
  error.column = positioned.column;
}

// depth_ counts down; with depth_ at d and no leave in between, the d-th enter fails, so at most d
// - 1 containers are open at once.
Result<void> TextReader::enter() {
  if (--depth_ == 0) return tl::unexpected(error_at_byte("recursion limit exceeded"));
  return {};
}

// Matches the rest of null, true or false after its first byte was eaten; a mismatch stops just
// past the wrong byte.
Result<void> TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ == text_.size()) return tl::unexpected(error_here("EOF while parsing a value"));
    const char c = text_[index_++];
    if (c != expected) return tl::unexpected(error_here("expected ident"));
  }
  return {};
}

// Appends cp to scratch_ as UTF-8 in one to four bytes: U+00E9 is below 0x800 and gives 0xC3 0xA9.
// read_escape never yields a surrogate, so each sequence is a whole code point.
void TextReader::append_code_point(std::uint32_t cp) {
  if (cp < 0x80) {
    scratch_.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    scratch_.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    scratch_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    scratch_.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    scratch_.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    scratch_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    scratch_.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    scratch_.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    scratch_.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    scratch_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

Result<std::uint16_t> TextReader::decode_hex_escape() {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return tl::unexpected(error_here("EOF while parsing a string"));
  }
  std::uint16_t value = 0;
  for (int k = 0; k < 4; ++k) {
    const int digit = hex_value(static_cast<unsigned char>(text_[index_++]));
    if (digit < 0) return tl::unexpected(error_here("invalid escape"));
    value = static_cast<std::uint16_t>(value * 16 + digit);
  }
  return value;
}

Result<std::uint32_t> TextReader::read_escape() {
  if (index_ == text_.size()) return tl::unexpected(error_here("EOF while parsing a string"));
  switch (text_[index_++]) {
    case '"': return std::uint32_t{'"'};
    case '\\': return std::uint32_t{'\\'};
    case '/': return std::uint32_t{'/'};
    case 'b': return std::uint32_t{'\b'};
    case 'f': return std::uint32_t{'\f'};
    case 'n': return std::uint32_t{'\n'};
    case 'r': return std::uint32_t{'\r'};
    case 't': return std::uint32_t{'\t'};
    case 'u': break;
    default: return tl::unexpected(error_here("invalid escape"));
  }
  auto first = decode_hex_escape();
  if (!first) return tl::unexpected(first.error());
  if (*first >= 0xDC00 && *first <= 0xDFFF)
    return tl::unexpected(error_here("lone leading surrogate in hex escape"));
  if (*first < 0xD800 || *first > 0xDBFF) return std::uint32_t{*first};
  for (char expected : {'\\', 'u'}) {
    if (index_ == text_.size()) return tl::unexpected(error_here("EOF while parsing a string"));
    if (text_[index_++] != expected) return tl::unexpected(error_here("unexpected end of hex escape"));
  }
  auto second = decode_hex_escape();
  if (!second) return tl::unexpected(second.error());
  if (*second < 0xDC00 || *second > 0xDFFF)
    return tl::unexpected(error_here("lone leading surrogate in hex escape"));
  return ((static_cast<std::uint32_t>(*first) - 0xD800) << 10 | (static_cast<std::uint32_t>(*second) - 0xDC00)) +
         0x10000;
}

// Called past the opening quote; leaves the reader past the closing one. A string without escapes
// comes back as a view into the text, with no copy. With escapes and Decode, runs and decoded code
// points are built in scratch_ and the view points there, so it holds only until the next decoding
// read clears scratch_. Without Decode an escaped string gives an empty view: only success
// matters.
template <bool Decode>
Result<std::string_view> TextReader::read_string() {
  if constexpr (Decode) scratch_.clear();
  bool escaped = false;
  std::size_t start = index_;
  while (true) {
    while (index_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[index_]);
      // Bytes from 0x80 up pass as they stand; only a quote, a backslash or a control byte ends
      // the run.
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ == text_.size()) return tl::unexpected(error_here("EOF while parsing a string"));
    const char c = text_[index_];
    if (c == '"') {
      const std::string_view run = text_.substr(start, index_ - start);
      ++index_;
      if (!escaped) return run;
      if constexpr (Decode) {
        scratch_.append(run);
        return std::string_view(scratch_);
      } else {
        return std::string_view();
      }
    }
    if (c == '\\') {
      if constexpr (Decode) {
        // With room for the escape's bytes: a long run then one escape would
        // otherwise double the buffer for the last few bytes.
        scratch_.reserve(scratch_.size() + (index_ - start) + 4);
        scratch_.append(text_.substr(start, index_ - start));
      }
      escaped = true;
      ++index_;
      auto code_point = read_escape();
      if (!code_point) return tl::unexpected(code_point.error());
      if constexpr (Decode) append_code_point(*code_point);
      // The next run starts past the escape.
      start = index_;
      continue;
    }
    // A byte below 0x20 may not appear raw; the error is placed just past it.
    ++index_;
    return tl::unexpected(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

Result<std::string_view> TextReader::parse_string() { return read_string<true>(); }

// The grammar and escape rules of parse_string, surrogate pairing included, with scratch_ left
// untouched.
Result<void> TextReader::check_string() {
  if (auto checked = read_string<false>(); !checked) return tl::unexpected(checked.error());
  return {};
}

Result<void> TextReader::skip_string() {
  while (true) {
    while (index_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ == text_.size()) return tl::unexpected(error_here("EOF while parsing a string"));
    const char c = text_[index_];
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c != '\\')
      return tl::unexpected(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    ++index_;
    if (index_ == text_.size()) return tl::unexpected(error_here("EOF while parsing a string"));
    switch (text_[index_++]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u':
        if (auto r = decode_hex_escape(); !r) return tl::unexpected(r.error());
        break;
      default: return tl::unexpected(error_here("invalid escape"));
    }
  }
}

// Reads a number by the JSON grammar: optional minus, 0 or a digit run not starting with 0, then
// optional fraction and exponent, each needing a digit. Number.text views the text. An integer
// that fits comes back as Unsigned or Negative; every other number, -0 and integers past 64 bits
// included, is read as a double.
Result<Number> TextReader::parse_number() {
  const std::size_t start = index_;
  const bool negative = peek() == '-';
  if (negative) eat();
  const int first = peek();
  if (first < 0) return tl::unexpected(error_here("EOF while parsing a value"));
  eat();
  if (first == '0') {
    // A leading zero followed by another digit, as in 01, is rejected with the error on the second
    // digit.
    if (is_digit(peek())) return tl::unexpected(error_at_byte("invalid number"));
  } else if (is_digit(first)) {
    while (is_digit(peek())) eat();
  } else {
    // first was already eaten, so the error points just past the byte that is no digit.
    return tl::unexpected(error_here("invalid number"));
  }
  bool is_float = false;
  if (peek() == '.') {
    is_float = true;
    eat();
    if (!is_digit(peek()))
      return tl::unexpected(error_at_byte(peek() < 0 ? "EOF while parsing a value" : "invalid number"));
    while (is_digit(peek())) eat();
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    eat();
    if (peek() == '+' || peek() == '-') eat();
    const int c = peek();
    if (c < 0) return tl::unexpected(error_here("EOF while parsing a value"));
    eat();
    if (!is_digit(c)) return tl::unexpected(error_here("invalid number"));
    while (is_digit(peek())) eat();
  }
  const std::string_view token = text_.substr(start, index_ - start);
  Number number;
  number.text = token;
  if (!is_float) {
    std::uint64_t magnitude = 0;
    const auto digits = token.substr(negative ? 1 : 0);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    (void)end;
    if (ec == std::errc{}) {
      if (!negative) {
        number.kind = Number::Kind::Unsigned;
        number.unsigned_value = magnitude;
        return number;
      }
      // A negative integer fits down to -2^63, whose magnitude is one past INT64_MAX; 0 -
      // magnitude wraps in unsigned arithmetic and converts to the negative value. Magnitude 0,
      // the text -0, goes to the double path so its sign survives as -0.0.
      if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
        number.kind = Number::Kind::Negative;
        number.negative_value = static_cast<std::int64_t>(0 - magnitude);
        return number;
      }
    }
  }
  number.kind = Number::Kind::Float;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), number.float_value);
  (void)end;
  // overflows tells a huge value, which fails, from a tiny one, which becomes zero with the
  // token's sign: 1e400 fails, 1e-400 reads as 0.0 and -1e-400 as -0.0.
  if (ec == std::errc::result_out_of_range) {
    if (overflows(token)) return tl::unexpected(error_here("number out of range"));
    number.float_value = negative ? -0.0 : 0.0;
  } else if (!std::isfinite(number.float_value)) {
    return tl::unexpected(error_here("number out of range"));
  }
  return number;
}

Result<void> TextReader::skip_number() {
  // The value is never computed: only the grammar is checked.
  if (peek() == '-') eat();
  const int first = peek();
  // Unlike parse_number, a token cut off at the end fails as invalid number rather than EOF, and
  // no range is checked; check_value re-reads with parse_number when it needs those.
  if (first >= 0) eat();
  if (first == '0') {
    if (is_digit(peek())) return tl::unexpected(error_at_byte("invalid number"));
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek())) eat();
  } else {
    return tl::unexpected(error_here("invalid number"));
  }
  if (peek() == '.') {
    eat();
    if (!is_digit(peek())) return tl::unexpected(error_at_byte("invalid number"));
    while (is_digit(peek())) eat();
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    const int c = peek();
    if (c >= 0) eat();
    if (!is_digit(c)) return tl::unexpected(error_here("invalid number"));
    while (is_digit(peek())) eat();
  }
  return {};
}

// White space may come before the colon; an error is placed on the byte found, with the end of the
// text told apart.
Result<void> TextReader::parse_colon() {
  const int b = peek_past_whitespace();
  if (b == ':') {
    eat();
    return {};
  }
  return tl::unexpected(error_at_byte(b < 0 ? "EOF while parsing an object" : "expected `:`"));
}

Result<void> TextReader::skip_value() {
  // The open containers live on skip_stack_, so input depth never becomes
  // call depth.
  skip_stack_.clear();
  // The innermost open container, '[' or '{', while it is off the stack; it is pushed only when
  // another container opens inside it, so a flat array never touches skip_stack_.
  char enclosing = 0;
  while (true) {
    const int b = peek_past_whitespace();
    if (b < 0) return tl::unexpected(error_at_byte("EOF while parsing a value"));
    char frame = 0;
    Result<void> scalar;
    switch (b) {
      case 'n': eat(); scalar = parse_ident("ull"); break;
      case 't': eat(); scalar = parse_ident("rue"); break;
      case 'f': eat(); scalar = parse_ident("alse"); break;
      case '"': eat(); scalar = skip_string(); break;
      case '[':
      case '{':
        // Depth is counted only when skip_depth_ asks for it; the leave below balances each enter
        // as its container closes.
        if (skip_depth_ == SkipDepth::Counted) {
          if (auto r = enter(); !r) return r;
        }
        if (enclosing != 0) skip_stack_.push_back(enclosing);
        enclosing = 0;
        eat();
        // Marks a container just opened, whose first item needs no comma.
        frame = static_cast<char>(b);
        break;
      default:
        if (b == '-' || is_digit(b)) {
          scalar = skip_number();
          break;
        }
        return tl::unexpected(error_at_byte("expected value"));
    }
    if (!scalar) return scalar;
    bool accept_comma = false;
    // A new container takes no comma before its first item; after a scalar, the enclosing
    // container needs a comma or its close. A top-level scalar ends the walk here.
    if (frame != 0) {
      accept_comma = false;
    } else if (enclosing != 0) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!skip_stack_.empty()) {
      frame = skip_stack_.back();
      skip_stack_.pop_back();
      accept_comma = true;
    } else {
      return {};
    }
    // Takes a comma and goes on, or closes containers one after another: in [[1]] the 1 is
    // followed by two closing brackets, each popping the next outer frame. Where a comma was
    // needed any other byte is an error; in a fresh container it begins the first item.
    while (true) {
      const int c = peek_past_whitespace();
      if (c == ',' && accept_comma) {
        eat();
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        eat();
        if (skip_depth_ == SkipDepth::Counted) leave();
        if (skip_stack_.empty()) return {};
        frame = skip_stack_.back();
        skip_stack_.pop_back();
        accept_comma = true;
        continue;
      }
      if (c < 0)
        return tl::unexpected(
            error_at_byte(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
      if (accept_comma)
        return tl::unexpected(error_at_byte(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      break;
    }
    // Inside an object each item starts with a key and its colon, read here; the loop head then
    // reads the value.
    if (frame == '{') {
      const int c = peek_past_whitespace();
      if (c < 0) return tl::unexpected(error_at_byte("EOF while parsing an object"));
      if (c != '"') return tl::unexpected(error_at_byte("key must be a string"));
      eat();
      if (auto r = skip_string(); !r) return r;
      if (auto r = parse_colon(); !r) return r;
    }
    // This container now holds the item about to be read.
    enclosing = frame;
  }
}

// The view runs from the value's first byte, after white space, to just past its end.
Result<std::string_view> TextReader::skip_value_text() {
  peek_past_whitespace();
  const std::size_t start = index_;
  if (auto r = skip_value(); !r) return tl::unexpected(r.error());
  return text_.substr(start, index_ - start);
}

Result<nlohmann::ordered_json> TextReader::parse_value() {
  using nlohmann::ordered_json;
  const int b = peek_past_whitespace();
  if (b < 0) return tl::unexpected(error_at_byte("EOF while parsing a value"));
  switch (b) {
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return tl::unexpected(r.error());
      return ordered_json(nullptr);
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r) return tl::unexpected(r.error());
      return ordered_json(true);
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r) return tl::unexpected(r.error());
      return ordered_json(false);
    case '"': {
      eat();
      auto s = parse_string();
      if (!s) return tl::unexpected(s.error());
      return ordered_json(std::string(*s));
    }
    case '[': {
      ordered_json array = ordered_json::array();
      auto read = read_array(*this, [&](std::size_t) -> Result<void> {
        auto element = parse_value();
        if (!element) return tl::unexpected(element.error());
        array.push_back(std::move(*element));
        return {};
      });
      if (!read) return tl::unexpected(read.error());
      return array;
    }
    case '{': {
      ordered_json object = ordered_json::object();
      // Appended as read; a repeated key is merged once the object is complete.
      auto& members = static_cast<Members&>(object.get_ref<ordered_json::object_t&>());
      auto read = read_object(*this, [&](std::string_view key) -> Result<void> {
        std::string name(key);
        auto value = parse_value();
        if (!value) return tl::unexpected(value.error());
        members.emplace_back(std::move(name), std::move(*value));
        return {};
      });
      if (!read) return tl::unexpected(read.error());
      merge_repeated_keys(members);
      return object;
    }
    default:
      if (b == '-' || is_digit(b)) {
        auto number = parse_number();
        if (!number) return tl::unexpected(number.error());
        switch (number->kind) {
          case Number::Kind::Unsigned: return ordered_json(number->unsigned_value);
          case Number::Kind::Negative: return ordered_json(number->negative_value);
          case Number::Kind::Float: return ordered_json(number->float_value);
        }
      }
      // Any other byte, such as ] or a letter, starts no value.
      return tl::unexpected(error_at_byte("expected value"));
  }
}

// Checks one value by the grammar and range rules of parse_value but keeps nothing; strings are
// checked without decoding into scratch_.
Result<void> TextReader::check_value() {
  const int b = peek_past_whitespace();
  if (b == '[') return read_array(*this, [&](std::size_t) { return check_value(); });
  if (b == '{') return read_object(*this, [&](std::string_view) { return check_value(); });
  // A scalar is read as a parse reads it, but not kept.
  if (b == '"') {
    eat();
    return check_string();
  }
  if (b == '-' || is_digit(b)) {
    // An integer of up to a few hundred digits, the usual number, reads as its
    // grammar says: no double is too small or too large for it. Any other is read
    // as a parse reads it, for its range and its error.
    const std::size_t start = index_;
    // 1e400 passes skip_number, but its e sends it on to parse_number, which fails it as out of
    // range. A token that fails skip_number, such as 01, is read again by parse_number so the
    // error is the one a parse gives.
    if (skip_number()) {
      const std::string_view token = text_.substr(start, index_ - start);
      if (token.size() <= kPlainIntegerDigits && token.find_first_of(".eE") == std::string_view::npos) return {};
    }
    // Back to the number's first byte for the full read.
    index_ = start;
    auto number = parse_number();
    if (!number) return tl::unexpected(number.error());
    return {};
  }
  auto scalar = parse_value();
  if (!scalar) return tl::unexpected(scalar.error());
  return {};
}

// As skip_value_text, but by check_value's rules.
Result<std::string_view> TextReader::check_value_text() {
  peek_past_whitespace();
  const std::size_t start = index_;
  if (auto r = check_value(); !r) return tl::unexpected(r.error());
  return text_.substr(start, index_ - start);
}

// An array or object is checked in full but comes back empty, of the same kind; any other value is
// parsed as parse_value parses it.
Result<nlohmann::ordered_json> TextReader::parse_shallow_value() {
  const int b = peek_past_whitespace();
  if (b != '[' && b != '{') return parse_value();
  if (auto checked = check_value(); !checked) return tl::unexpected(checked.error());
  return b == '[' ? nlohmann::ordered_json::array() : nlohmann::ordered_json::object();
}

// Expects the closing bracket once the elements are done. A comma there is a trailing comma only
// if ] follows it; otherwise the rest is trailing characters.
Result<void> TextReader::end_seq() {
  const int b = peek_past_whitespace();
  if (b == ']') {
    eat();
    return {};
  }
  if (b == ',') {
    eat();
    const int c = peek_past_whitespace();
    return tl::unexpected(error_at_byte(c == ']' ? "trailing comma" : "trailing characters"));
  }
  return tl::unexpected(error_at_byte(b < 0 ? "EOF while parsing a list" : "trailing characters"));
}

// As end_seq for an object, but a comma is called a trailing comma without looking past it.
Result<void> TextReader::end_map() {
  const int b = peek_past_whitespace();
  if (b == '}') {
    eat();
    return {};
  }
  if (b == ',') return tl::unexpected(error_at_byte("trailing comma"));
  return tl::unexpected(error_at_byte(b < 0 ? "EOF while parsing an object" : "trailing characters"));
}

Result<void> TextReader::finish() {
  if (peek_past_whitespace() >= 0) return tl::unexpected(error_at_byte("trailing characters"));
  return {};
}

// Builds the error for a value of the wrong type, with the reader already on its first byte.
// Literals, strings and numbers are read to name what was found; an array or object is named by
// its bracket alone. A malformed value gives its own parse error instead.
JsonReadError TextReader::invalid_type_here(std::string_view expected, bool redact) {
  Unexpected found;
  std::string text_value;
  const int b = peek();
  switch (b) {
    case 'n':
    case 't':
    case 'f': {
      eat();
      const std::string_view rest = b == 'n' ? "ull" : b == 't' ? "rue" : "alse";
      if (auto r = parse_ident(rest); !r) return r.error();
      found.kind = b == 'n' ? Unexpected::Kind::Null : Unexpected::Kind::Boolean;
      found.boolean = b == 't';
      break;
    }
    case '"': {
      eat();
      auto s = parse_string();
      if (!s) return s.error();
      text_value = *s;
      found.kind = Unexpected::Kind::String;
      found.string_value = text_value;
      break;
    }
    case '[': found.kind = Unexpected::Kind::Sequence; break;
    case '{': found.kind = Unexpected::Kind::Map; break;
    default: {
      if (b != '-' && !is_digit(b)) return error_at_byte("expected value");
      auto number = parse_number();
      if (!number) return number.error();
      switch (number->kind) {
        case Number::Kind::Unsigned: found = Unexpected::unsigned_integer(number->unsigned_value); break;
        case Number::Kind::Negative: found = Unexpected::signed_integer(number->negative_value); break;
        case Number::Kind::Float: found = Unexpected::floating(number->float_value); break;
      }
    }
  }
  // Positioned past the scalar read, or on a container's bracket.
  return error_here(invalid_type(found, expected, redact));
}

// Gives true with the reader on the next element's first byte, or false on ], which it leaves for
// the caller. A comma is taken only between elements; a missing one after the first element is an
// error, and a comma just before ] is a trailing comma.
Result<bool> SeqAccess::next() {
  int b = reader_.peek_past_whitespace();
  if (b == ']') return false;
  if (b == ',' && !first_) {
    reader_.eat();
    b = reader_.peek_past_whitespace();
  } else if (b >= 0) {
    if (!first_) return tl::unexpected(reader_.error_at_byte("expected `,` or `]`"));
    first_ = false;
  } else {
    return tl::unexpected(reader_.error_at_byte("EOF while parsing a list"));
  }
  if (b == ']') return tl::unexpected(reader_.error_at_byte("trailing comma"));
  if (b < 0) return tl::unexpected(reader_.error_at_byte("EOF while parsing a value"));
  return true;
}

// The same steps for an object: nullopt on }, left unread, otherwise the next key, with the reader
// past its closing quote and the colon not yet read. The key's view holds until the next string is
// decoded.
Result<std::optional<std::string_view>> MapAccess::next_key() {
  int b = reader_.peek_past_whitespace();
  if (b == '}') return std::optional<std::string_view>{};
  if (b == ',' && !first_) {
    reader_.eat();
    b = reader_.peek_past_whitespace();
  } else if (b >= 0) {
    if (!first_) return tl::unexpected(reader_.error_at_byte("expected `,` or `}`"));
    first_ = false;
  } else {
    return tl::unexpected(reader_.error_at_byte("EOF while parsing an object"));
  }
  if (b == '"') {
    reader_.eat();
    auto key = reader_.parse_string();
    if (!key) return tl::unexpected(key.error());
    return std::optional<std::string_view>(*key);
  }
  if (b == '}') return tl::unexpected(reader_.error_at_byte("trailing comma"));
  if (b < 0) return tl::unexpected(reader_.error_at_byte("EOF while parsing a value"));
  return tl::unexpected(reader_.error_at_byte("key must be a string"));
}

// The whole text must be one value, with only white space after it.
Result<nlohmann::ordered_json> parse_json_value(std::string_view text) {
  TextReader reader(text);
  auto value = reader.parse_value();
  if (!value) return value;
  if (auto end = reader.finish(); !end) return tl::unexpected(end.error());
  return value;
}

// As parse_json_value, but nothing is built.
Result<void> check_json_text(std::string_view text) {
  TextReader reader(text);
  if (auto value = reader.check_value(); !value) return value;
  return reader.finish();
}

// Reads an object into its keys and each value's raw text, a view of the reader's text that is
// checked but not parsed. Keys a, b, a with places {2, 1, 3} give keys a and b with the texts of
// the second a and of b.
Result<ParsedMembers> parse_members(TextReader& reader) {
  ParsedMembers members;
  auto read = read_object(reader, [&](std::string_view key) -> Result<void> {
    members.keys.push_back(key);
    auto value = reader.check_value_text();
    if (!value) return tl::unexpected(value.error());
    members.values.push_back(*value);
    return {};
  });
  if (!read) return tl::unexpected(read.error());
  const std::size_t count = members.keys.size();
  const auto places = detail::repeated_key_places(count, [&](std::size_t i) { return members.keys[i]; });
  // No key repeats: the lists are returned as read.
  if (places.empty()) return members;
  ParsedMembers merged;
  for (std::size_t i = 0; i < count; ++i) {
    if (places[i] == count) continue;
    merged.keys.push_back(members.keys[i]);
    merged.values.push_back(members.values[places[i]]);
  }
  merged.keys.shrink_to_fit();
  return merged;
}

// Two passes: the first checks the whole text, finish included, and notes repeating objects, so
// the writer gets nothing for a text that fails; the second writes it.
Result<void> write_parsed_text(std::string_view text, JsonWriter& writer) {
  TextReader checker(text);
  RepeatedKeyObjects repeated;
  if (auto checked = check_noting_repeats(checker, repeated); !checked) return checked;
  if (auto end = checker.finish(); !end) return end;
  repeated.sort_by_start();
  // A new reader from offset 0: the checking one stands at the end of the text.
  NotedTextReader reader{TextReader(text)};
  ParsedSink sink{writer};
  return write_noted(reader, repeated, sink);
}

// Parses a top-level array or object only in part. Every array element is counted in elements, but
// only the first kept_elements are parsed and kept; the rest are checked. An object member whose
// key keep_member refuses goes to leave_member, which must read its value, or is checked when none
// is set. Any other value is parsed whole.
Result<JsonPart> parse_json_part(std::string_view text, const std::function<bool(std::string_view)>& keep_member,
                                 std::size_t kept_elements, const LeaveMember& leave_member) {
  using nlohmann::ordered_json;
  TextReader reader(text);
  JsonPart part;
  Result<void> read;
  const int b = reader.peek_past_whitespace();
  if (b == '[') {
    part.value = ordered_json::array();
    read = read_array(reader, [&](std::size_t index) -> Result<void> {
      ++part.elements;
      // With kept_elements 2 and four elements, value holds two and elements reaches 4.
      if (index >= kept_elements) return reader.check_value();
      auto element = reader.parse_value();
      if (!element) return tl::unexpected(element.error());
      part.value.push_back(std::move(*element));
      return {};
    });
  } else if (b == '{') {
    part.value = ordered_json::object();
    auto& members = static_cast<Members&>(part.value.get_ref<ordered_json::object_t&>());
    read = read_object(reader, [&](std::string_view key) -> Result<void> {
      if (!keep_member(key)) return leave_member ? leave_member(key, reader) : reader.check_value();
      std::string name(key);
      auto value = reader.parse_value();
      if (!value) return tl::unexpected(value.error());
      members.emplace_back(std::move(name), std::move(*value));
      return {};
    });
    // Whether a key is kept depends on the key alone, so merging the kept members
    // gives what the whole value's merge gives them.
    if (read) merge_repeated_keys(members);
  } else {
    auto value = reader.parse_value();
    if (!value) return tl::unexpected(value.error());
    part.value = std::move(*value);
  }
  // Also reached for a failed object, whose unmerged members are dropped with it.
  if (!read) return tl::unexpected(read.error());
  if (auto end = reader.finish(); !end) return tl::unexpected(end.error());
  return part;
}

}  // namespace quorent::json
