/*
 * Reads booleans, strings, integers, date-times, raw values and named variants along two roads:
 * straight from text through a TextReader, and from an already parsed ordered_json. Each kind's
 * rule sits in one helper that both roads call (take_unsigned, take_signed, match_variant,
 * variant_of), so one input gives the same value or the same message either way. The text road
 * also gives errors a position, through placed or the reader's own error calls.
 * read_variant_checked and detail::first_failure_as_parsed make the text road answer as a parse of
 * the whole object would, where a repeated key keeps its first place and its last value.
 */
#include <limits>
#include <optional>
#include <vector>

#include "json/record.h"
#include "repeated_keys.h"

namespace quorent::json {

namespace {

tl::unexpected<JsonReadError> eof_value(TextReader& r) {
  return tl::unexpected(r.error_at_byte("EOF while parsing a value"));
}

// Gives a positionless error the reader's current position: the text road
// places value errors right after the token that caused them.
Result<void> placed(TextReader& r, Result<void> result) { return r.fixed(std::move(result)); }

}  // namespace

// Only the first letter picks the value, and out is set before parse_ident checks the rest, so on
// "tru" or "trux" the call fails after out has already changed.
Result<void> BoolCodec::read(TextReader& r, bool& out) {
  const int b = r.peek_past_whitespace();
  if (b < 0) return eof_value(r);
  if (b == 't' || b == 'f') {
    r.eat();
    out = b == 't';
    return r.parse_ident(b == 't' ? "rue" : "alse");
  }
  return tl::unexpected(r.invalid_type_here("a boolean"));
}

Result<void> BoolCodec::read(const ordered_json& j, bool& out) {
  if (!j.is_boolean()) return fail(invalid_type(Unexpected::of(j), "a boolean"));
  out = j.get<bool>();
  return {};
}

// Redact reaches only the invalid-type message, where it hides the value found but not its kind.
template <bool Redact>
Result<void> StringCodec<Redact>::read(TextReader& r, std::string& out) {
  const int b = r.peek_past_whitespace();
  if (b < 0) return eof_value(r);
  if (b != '"') return tl::unexpected(r.invalid_type_here("a string", Redact));
  r.eat();
  auto s = r.parse_string();
  if (!s) return tl::unexpected(s.error());
  out.assign(*s);
  return {};
}

template <bool Redact>
Result<void> StringCodec<Redact>::read(const ordered_json& j, std::string& out) {
  if (!j.is_string()) return fail(invalid_type(Unexpected::of(j), "a string", Redact));
  out = j.get_ref<const std::string&>();
  return {};
}

template struct StringCodec<false>;
template struct StringCodec<true>;

namespace {

// The integer rule shared by both roads: in range is the value, an integer out
// of range an invalid value, a floating-point number an invalid type.
template <class T>
Result<void> take_unsigned(const Number& n, T& out, std::string_view expected) {
  // Example for uint16_t: 70000 exceeds 65535 and is an invalid value showing 70000, and -5 is an
  // invalid value too. 1.5 is an invalid type, because a Float is never taken.
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.unsigned_value > std::numeric_limits<T>::max())
        return fail(invalid_value(Unexpected::unsigned_integer(n.unsigned_value), expected));
      out = static_cast<T>(n.unsigned_value);
      return {};
    case Number::Kind::Negative:
      return fail(invalid_value(Unexpected::signed_integer(n.negative_value), expected));
    case Number::Kind::Float:
      return fail(invalid_type(Unexpected::floating(n.float_value), expected));
  }
  return {};
}

Result<void> take_signed(const Number& n, std::int64_t& out) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      // 9223372036854775808 (2^63) is the first unsigned value that no longer fits, so it fails
      // here. A Negative value is taken as it stands.
      if (n.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(invalid_value(Unexpected::unsigned_integer(n.unsigned_value), "i64"));
      out = static_cast<std::int64_t>(n.unsigned_value);
      return {};
    case Number::Kind::Negative:
      out = n.negative_value;
      return {};
    case Number::Kind::Float:
      return fail(invalid_type(Unexpected::floating(n.float_value), "i64"));
  }
  return {};
}

// A parsed value's number in the reader's classification; nothing for
// values that are no number.
std::optional<Number> number_of(const ordered_json& j) {
  // Number has no kind for a signed value that is not negative, so nlohmann's signed 5 becomes
  // Unsigned 5 and meets the same rule as an unsigned 5.
  Number n;
  if (j.is_number_unsigned()) {
    n.kind = Number::Kind::Unsigned;
    n.unsigned_value = j.get<std::uint64_t>();
  } else if (j.is_number_integer()) {
    const auto v = j.get<std::int64_t>();
    if (v >= 0) {
      n.kind = Number::Kind::Unsigned;
      n.unsigned_value = static_cast<std::uint64_t>(v);
    } else {
      n.kind = Number::Kind::Negative;
      n.negative_value = v;
    }
  } else if (j.is_number_float()) {
    n.kind = Number::Kind::Float;
    n.float_value = j.get<double>();
  } else {
    return std::nullopt;
  }
  return n;
}

template <class Take>
Result<void> read_number_text(TextReader& r, std::string_view expected, Take&& take) {
  const int b = r.peek_past_whitespace();
  if (b < 0) return eof_value(r);
  // A byte that cannot begin a number, such as a quote or 't', is an invalid type before any
  // number is parsed.
  if (b != '-' && (b < '0' || b > '9')) return tl::unexpected(r.invalid_type_here(expected));
  auto n = r.parse_number();
  if (!n) return tl::unexpected(n.error());
  // take's range errors carry no position; placed gives them the reader's, which parse_number has
  // left just after the number.
  return placed(r, take(*n));
}

}  // namespace

template <class T, const char* Expected>
Result<void> UnsignedCodec<T, Expected>::read(TextReader& r, T& out) {
  return read_number_text(r, Expected, [&](const Number& n) { return take_unsigned(n, out, Expected); });
}

template <class T, const char* Expected>
Result<void> UnsignedCodec<T, Expected>::read(const ordered_json& j, T& out) {
  const auto n = number_of(j);
  if (!n) return fail(invalid_type(Unexpected::of(j), Expected));
  return take_unsigned(*n, out, Expected);
}

template struct UnsignedCodec<std::uint16_t, kU16>;
template struct UnsignedCodec<std::uint32_t, kU32>;
template struct UnsignedCodec<std::uint64_t, kU64>;
template struct UnsignedCodec<std::uint64_t, kUsize>;

Result<void> Int64Codec::read(TextReader& r, std::int64_t& out) {
  return read_number_text(r, "i64", [&](const Number& n) { return take_signed(n, out); });
}

Result<void> Int64Codec::read(const ordered_json& j, std::int64_t& out) {
  const auto n = number_of(j);
  if (!n) return fail(invalid_type(Unexpected::of(j), "i64"));
  return take_signed(*n, out);
}

Result<void> DateTimeCodec::read(TextReader& r, DateTime& out) {
  const int b = r.peek_past_whitespace();
  if (b < 0) return eof_value(r);
  if (b != '"') return tl::unexpected(r.invalid_type_here(kDateTimeExpected));
  r.eat();
  auto s = r.parse_string();
  if (!s) return tl::unexpected(s.error());
  auto parsed = parse_date_time(*s);
  // A string that is no date-time fails at the reader's position, past its closing quote.
  if (!parsed) return tl::unexpected(r.error_here(parsed.error()));
  out = *parsed;
  return {};
}

Result<void> DateTimeCodec::read(const ordered_json& j, DateTime& out) {
  if (!j.is_string()) return fail(invalid_type(Unexpected::of(j), kDateTimeExpected));
  auto parsed = parse_date_time(j.get_ref<const std::string&>());
  if (!parsed) return fail(parsed.error());
  out = *parsed;
  return {};
}

Result<void> ValueCodec::read(TextReader& r, ordered_json& out) {
  auto value = r.parse_value();
  if (!value) return tl::unexpected(value.error());
  out = std::move(*value);
  return {};
}

namespace {

// Names are compared exactly and the first match wins. An unknown name takes spec.fallback's index
// when there is one; otherwise it fails with a message listing every known name.
Result<std::size_t> match_variant(std::string_view name, const VariantSpec& spec) {
  for (std::size_t i = 0; i < spec.names.size(); ++i)
    if (spec.names[i] == name) return i;
  if (spec.fallback) return *spec.fallback;
  return fail(unknown_variant(name, spec.names));
}

constexpr const char* kUnitVariant = "invalid type: unit variant, expected newtype variant";

tl::unexpected<JsonReadError> not_one_key() {
  return fail(invalid_value(Unexpected{Unexpected::Kind::Map, false, 0, 0, 0, {}}, "map with a single key"));
}

// A parsed variant's rule once its name and the value beside it (none for a plain
// name) are known.
Result<std::size_t> variant_of(std::string_view name, const ordered_json* content, const VariantSpec& spec,
                               std::string* payload) {
  // With a payload, the variant must carry a string: a plain name fails as a unit variant, and
  // {"v":1} fails as an invalid type. Without a payload, "v" and {"v":null} read the same, and
  // {"v":1} fails expecting unit.
  auto index = match_variant(name, spec);
  if (!index) return index;
  if (payload != nullptr) {
    if (content == nullptr) return fail(kUnitVariant);
    if (!content->is_string()) return fail(invalid_type(Unexpected::of(*content), "a string"));
    *payload = content->get_ref<const std::string&>();
  } else if (content != nullptr && !content->is_null()) {
    return fail(invalid_type(Unexpected::of(*content), "unit"));
  }
  return index;
}

}  // namespace

Result<std::size_t> read_variant(TextReader& r, const VariantSpec& spec, std::string* payload) {
  const int b = r.peek_past_whitespace();
  if (b == '"') {
    r.eat();
    auto name = r.parse_string();
    if (!name) return tl::unexpected(name.error());
    auto index = r.fixed(match_variant(*name, spec));
    // A quoted name carries no string, so a caller that wants a payload gets the unit-variant
    // error.
    if (index && payload != nullptr) return fail(kUnitVariant);
    return index;
  }
  if (b != '{') return tl::unexpected(r.error_at_byte(b < 0 ? "EOF while parsing a value" : "expected value"));

  // enter counts one depth level. leave runs after body whatever body returned, so the count stays
  // balanced on errors.
  if (auto d = r.enter(); !d) return tl::unexpected(d.error());
  r.eat();
  auto body = [&]() -> Result<std::size_t> {
    const int c = r.peek_past_whitespace();
    if (c < 0) return eof_value(r);
    if (c != '"') return tl::unexpected(r.invalid_type_here("variant identifier"));
    r.eat();
    auto name = r.parse_string();
    if (!name) return tl::unexpected(name.error());
    auto index = r.fixed(match_variant(*name, spec));
    if (!index) return index;
    if (auto colon = r.parse_colon(); !colon) return tl::unexpected(colon.error());
    const int v = r.peek_past_whitespace();
    if (v < 0) return eof_value(r);
    if (payload == nullptr) {
      // A unit variant in object form accepts only the literal null as its value.
      if (v != 'n') return tl::unexpected(r.invalid_type_here("unit"));
      r.eat();
      if (auto ident = r.parse_ident("ull"); !ident) return tl::unexpected(ident.error());
      return index;
    }
    if (v != '"') return tl::unexpected(r.invalid_type_here("a string"));
    r.eat();
    auto text = r.parse_string();
    if (!text) return tl::unexpected(text.error());
    payload->assign(*text);
    return index;
  }();
  r.leave();
  if (!body) return body;
  // One member only: a ',' after the value fails as "expected value", and text that ends before
  // the '}' fails as EOF.
  const int c = r.peek_past_whitespace();
  if (c == '}') {
    r.eat();
    return body;
  }
  return tl::unexpected(r.error_here(c < 0 ? "EOF while parsing an object" : "expected value"));
}

// Parsed road: a map must have exactly one key, checked before its name is looked at; a string is
// a plain name; anything else is an invalid type.
Result<std::size_t> read_variant(const ordered_json& j, const VariantSpec& spec, std::string* payload) {
  if (j.is_object()) {
    if (j.size() != 1) return not_one_key();
    const auto member = j.items().begin();
    return variant_of(member.key(), &member.value(), spec, payload);
  }
  if (j.is_string()) return variant_of(j.get_ref<const std::string&>(), nullptr, spec, payload);
  return fail(invalid_type(Unexpected::of(j), "string or map"));
}

// Answers as the parsed road would for this text, with the same errors, without building the whole
// object. A non-object is parsed shallowly and handed to the parsed rule. An object is walked with
// its values skipped, and only the value a parse would keep is parsed.
Result<std::size_t> read_variant_checked(TextReader& r, const VariantSpec& spec, std::string* payload) {
  if (r.peek_past_whitespace() != '{') {
    auto value = r.parse_shallow_value();
    if (!value) return tl::unexpected(value.error());
    return read_variant(*value, spec, payload);
  }
  // The parsed object holds one member when every key is the first one, with the
  // last value given it.
  std::string name;
  // Forked at each value while every key matches the first, so it ends at that key's last value:
  // {"a":1,"a":"x"} reads variant a with the value "x".
  std::optional<TextReader> last;
  std::size_t members = 0;
  bool one_key = true;
  auto walk = read_object(r, [&](std::string_view key) -> Result<void> {
    if (members++ == 0) {
      name = key;
    } else {
      one_key = one_key && key == name;
    }
    if (one_key) last.emplace(r.fork());
    return r.skip_value();
  });
  if (!walk) return tl::unexpected(walk.error());
  // {} and {"a":1,"b":2} both fail as not one key, whatever their values.
  if (members == 0 || !one_key) return not_one_key();
  auto content = last->parse_shallow_value();
  if (!content) return tl::unexpected(content.error());
  return variant_of(name, &*content, spec, payload);
}

namespace detail {

// Gives the error that the parsed object's first failing value would give, or success when no
// value fails. r is a copy: it is walked once with each value tried on a fork, then walked again
// up to the failing value.
Result<void> first_failure_as_parsed(TextReader r, const std::function<Result<void>(TextReader&)>& value) {
  const TextReader::Mark start = r.mark();
  StringList keys;
  std::vector<bool> failed;
  auto walk = read_object(r, [&](std::string_view key) -> Result<void> {
    keys.push_back(key);
    TextReader at = r.fork();
    failed.push_back(!value(at));
    return r.skip_value();
  });
  if (!walk) return walk;
  const std::size_t count = keys.size();
  const auto places = repeated_key_places(count, [&](std::size_t i) { return keys[i]; });
  std::optional<std::size_t> failing;
  for (std::size_t i = 0; i < count && !failing; ++i) {
    // Member i is judged by the value at places[i] (member i itself when places is empty) and
    // skipped when that index is count; the first failure in this order is the one reported.
    const std::size_t last = places.empty() ? i : places[i];
    if (last != count && failed[last]) failing = last;
  }
  if (!failing) return {};
  // Walked again to that value, whose error ends the walk.
  r.return_to(start);
  std::size_t index = 0;
  return read_object(r, [&](std::string_view) { return index++ == *failing ? value(r) : r.skip_value(); });
}

}  // namespace detail

}  // namespace quorent::json
