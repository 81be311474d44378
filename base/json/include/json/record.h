#pragma once

// Reading and writing plain records and enumerations as JSON, in two ways that
// accept the same forms: straight from text (TextReader, with positions, every
// repeated key seen) and from a parsed value (no positions, repeated keys
// already merged).
//
// A record describes itself once:
//
//   template <> struct json::RecordSchema<User> {
//     static constexpr std::string_view name = "User";
//     static constexpr auto fields = std::make_tuple(
//         json::field("localId", &User::localId),
//         json::field("displayName", &User::displayName, json::Presence::Optional));
//   };
//
// and is then read with json::from_text<User>(text), json::from_value<User>(value)
// or json::from_parsed_text<User>(text) (the value's road, without the whole
// value), and written with json::to_compact_text(user)
// or json::to_pretty_text(user). A record is read from an object (keys in any
// order, unknown keys skipped, a key twice fails in text, the first missing
// required field in declaration order fails) or from an array holding one
// element per field in declaration order. A record whose schema names an
// UnknownMembers field (`static constexpr auto unknown_members = &User::extra;`)
// keeps the keys it does not know instead of skipping them, and writes each
// back where it stood among the known ones. An enumeration describes its names
// in EnumSchema and is read from its name or from a one-member object whose
// value is null.

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/date_time.h"
#include "json/error.h"
#include "json/reader.h"
#include "json/string_list.h"
#include "json/string_map.h"
#include "json/text_forms.h"
#include "json/unknown_members.h"
#include "json/writer.h"

namespace quorent::json {

using nlohmann::ordered_json;

// What a field's absence means.
enum class Presence {
  Required,   // missing from an object or an array: an error
  Optional,   // missing from an object: nothing; an array must still hold it
  Defaulted,  // missing from an object or a short array: its default
};

template <class R, class T, class C>
struct Field {
  using record_type = R;
  using value_type = T;
  using codec = C;
  std::string_view key;
  T R::*member;
  Presence presence;
  // For Defaulted fields whose default is not the record's own initial value.
  void (*fill_default)(R&);
};

template <class T>
struct RecordSchema;
template <class E>
struct EnumSchema;

template <class T>
concept Record = requires {
  RecordSchema<T>::name;
  RecordSchema<T>::fields;
};
template <class E>
concept Enumeration = std::is_enum_v<E> && requires { EnumSchema<E>::names; };
template <class R>
concept KeepsUnknownMembers = requires(R& record) {
  { record.*(RecordSchema<R>::unknown_members) } -> std::same_as<UnknownMembers&>;
};

// ---- codecs: read from text, read from a value, write ----

inline constexpr char kU16[] = "u16";
inline constexpr char kU32[] = "u32";
inline constexpr char kU64[] = "u64";
inline constexpr char kUsize[] = "usize";
inline constexpr std::string_view kDateTimeExpected = "a formatted date and time string or a unix timestamp";

// A codec marked kScalar takes no array or object, and refuses one by its kind
// alone: the checked road reads such a value as an empty one of its kind.
template <class C>
concept ScalarCodec = requires { requires C::kScalar; };

struct BoolCodec {
  static constexpr bool kScalar = true;
  static Result<void> read(TextReader& r, bool& out);
  static Result<void> read(const ordered_json& j, bool& out);
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
};

// With Redact, a value of the wrong kind is described without its content.
template <bool Redact = false>
struct StringCodec {
  static constexpr bool kScalar = true;
  static Result<void> read(TextReader& r, std::string& out);
  static Result<void> read(const ordered_json& j, std::string& out);
  static void write(JsonWriter& w, std::string_view v) { w.string(v); }
};
using SecretStringCodec = StringCodec<true>;

template <class T, const char* Expected>
struct UnsignedCodec {
  static constexpr bool kScalar = true;
  static Result<void> read(TextReader& r, T& out);
  static Result<void> read(const ordered_json& j, T& out);
  static void write(JsonWriter& w, T v) { w.unsigned_integer(v); }
};

struct Int64Codec {
  static constexpr bool kScalar = true;
  static Result<void> read(TextReader& r, std::int64_t& out);
  static Result<void> read(const ordered_json& j, std::int64_t& out);
  static void write(JsonWriter& w, std::int64_t v) { w.signed_integer(v); }
};

struct DateTimeCodec {
  static constexpr bool kScalar = true;
  static Result<void> read(TextReader& r, DateTime& out);
  static Result<void> read(const ordered_json& j, DateTime& out);
  static void write(JsonWriter& w, const DateTime& v) { w.string(format_date_time(v)); }
};

// Any JSON value, kept as it stands.
struct ValueCodec {
  static Result<void> read(TextReader& r, ordered_json& out);
  static Result<void> read(const ordered_json& j, ordered_json& out) {
    out = j;
    return {};
  }
  static void write(JsonWriter& w, const ordered_json& v) { w.value(v); }
};

template <class Inner>
struct OptionalCodec;
template <class Inner>
struct SeqCodec;
template <class Inner>
struct StringMapCodec;
template <class E>
struct EnumCodec;
template <class R>
struct RecordCodec;

// Reads a value whose text was checked whole first (check_json_text) the way the
// codec reads it from a parsed value, with the same errors (no positions), but a
// list, a map, or a record holding one, element by element: only one element is
// ever a JSON value, never the whole list, and a value refused for its kind is
// never built at all.
template <class C, class T>
Result<void> read_checked(TextReader& r, T& out);
// The value at the reader parsed whole, then read by the codec.
template <class C, class T>
Result<void> read_as_value(TextReader& r, T& out) {
  auto value = r.parse_value();
  if (!value) return tl::unexpected(value.error());
  return C::read(*value, out);
}
// The value at the reader parsed with an empty array or object standing for one,
// then read by the codec: for a codec that looks at nothing more of either.
template <class C, class T>
Result<void> read_shallow(TextReader& r, T& out) {
  auto value = r.parse_shallow_value();
  if (!value) return tl::unexpected(value.error());
  return C::read(*value, out);
}

template <class T, class Enable = void>
struct CodecFor;
template <class T>
using Codec = typename CodecFor<T>::type;

template <> struct CodecFor<bool> { using type = BoolCodec; };
template <> struct CodecFor<std::string> { using type = StringCodec<>; };
template <> struct CodecFor<std::uint16_t> { using type = UnsignedCodec<std::uint16_t, kU16>; };
template <> struct CodecFor<std::uint32_t> { using type = UnsignedCodec<std::uint32_t, kU32>; };
template <> struct CodecFor<std::uint64_t> { using type = UnsignedCodec<std::uint64_t, kU64>; };
template <> struct CodecFor<std::int64_t> { using type = Int64Codec; };
template <> struct CodecFor<DateTime> { using type = DateTimeCodec; };
template <> struct CodecFor<ordered_json> { using type = ValueCodec; };
template <class T> struct CodecFor<std::optional<T>> { using type = OptionalCodec<Codec<T>>; };
template <class T> struct CodecFor<std::vector<T>> { using type = SeqCodec<Codec<T>>; };
template <> struct CodecFor<StringList> { using type = SeqCodec<StringCodec<>>; };
template <class T> struct CodecFor<std::map<std::string, T>> { using type = StringMapCodec<Codec<T>>; };
template <class T> struct CodecFor<StringMap<T>> { using type = StringMapCodec<Codec<T>>; };
template <Enumeration E> struct CodecFor<E> { using type = EnumCodec<E>; };
template <Record R> struct CodecFor<R> { using type = RecordCodec<R>; };

template <class R, class T>
constexpr Field<R, T, Codec<T>> field(std::string_view key, T R::*member, Presence presence = Presence::Required,
                                      void (*fill_default)(R&) = nullptr) {
  return {key, member, presence, fill_default};
}
// A field read and written by a codec other than its type's own.
template <class C, class R, class T>
constexpr Field<R, T, C> field_with(std::string_view key, T R::*member, Presence presence = Presence::Required,
                                    void (*fill_default)(R&) = nullptr) {
  return {key, member, presence, fill_default};
}

template <class Inner>
struct OptionalCodec {
  template <class T>
  static Result<void> read(TextReader& r, std::optional<T>& out) {
    if (r.peek_past_whitespace() == 'n') {
      r.eat();
      out.reset();
      return r.parse_ident("ull");
    }
    T value{};
    if (auto res = Inner::read(r, value); !res) return res;
    out = std::move(value);
    return {};
  }
  template <class T>
  static Result<void> read(const ordered_json& j, std::optional<T>& out) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    T value{};
    if (auto res = Inner::read(j, value); !res) return res;
    out = std::move(value);
    return {};
  }
  template <class T>
  static Result<void> read_checked(TextReader& r, std::optional<T>& out) {
    if (r.peek_past_whitespace() == 'n') {
      r.eat();
      out.reset();
      return r.parse_ident("ull");
    }
    T value{};
    if (auto res = json::read_checked<Inner>(r, value); !res) return res;
    out = std::move(value);
    return {};
  }
  template <class T>
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v)
      Inner::write(w, *v);
    else
      w.null();
  }
};

// A list: a std::vector, or a list held compactly that reads and grows as one
// (value_type, push_back, reserve, iteration).
template <class Inner>
struct SeqCodec {
  template <class List>
  static Result<void> read(TextReader& r, List& out) {
    const int b = r.peek_past_whitespace();
    if (b < 0) return tl::unexpected(r.error_at_byte("EOF while parsing a value"));
    if (b != '[') return tl::unexpected(r.invalid_type_here("a sequence"));
    auto walk = read_array(r, [&](std::size_t) -> Result<void> {
      typename List::value_type element{};
      auto read = Inner::read(r, element);
      if (read) out.push_back(std::move(element));
      return read;
    });
    if (walk) finished(out);
    return r.fixed(std::move(walk));
  }
  template <class List>
  static Result<void> read(const ordered_json& j, List& out) {
    if (!j.is_array()) return fail(invalid_type(Unexpected::of(j), "a sequence"));
    out.reserve(j.size());
    for (const auto& element : j) {
      typename List::value_type value{};
      if (auto res = Inner::read(element, value); !res) return res;
      out.push_back(std::move(value));
    }
    finished(out);
    return {};
  }
  template <class List>
  static Result<void> read_checked(TextReader& r, List& out) {
    if (r.peek_past_whitespace() != '[') return read_shallow<SeqCodec>(r, out);
    // Counted first, so the list holds no room it will not use; the room is taken
    // once an element reads, so that a list of another kind of element takes none.
    TextReader counter = r.fork();
    std::size_t count = 0;
    (void)read_array(counter, [&](std::size_t) {
      ++count;
      return counter.skip_value();
    });
    auto walk = read_array(r, [&](std::size_t index) -> Result<void> {
      typename List::value_type element{};
      auto read = json::read_checked<Inner>(r, element);
      if (!read) return read;
      if (index == 0) out.reserve(count);
      out.push_back(std::move(element));
      return read;
    });
    if (walk) finished(out);
    return walk;
  }
  template <class List>
  static void write(JsonWriter& w, const List& v) {
    w.begin_array();
    // A writer told a limit stops here too, as it does in a value's arrays.
    for (const auto& element : v) {
      if (w.past_limit()) break;
      Inner::write(w, element);
    }
    w.end_array();
  }

 private:
  // A compact list grows its texts' buffer as they come, which may leave room the
  // record would carry for as long as it lives.
  template <class List>
  static void finished(List& out) {
    out.shrink_to_fit();
  }
  template <class T>
  static void finished(std::vector<T>&) {}
};

namespace detail {

// Where a map's entries go as they are read: straight into a std::map, or into the
// builder of a compact map, which orders them once all are in.
template <class Map>
struct MapFill {
  static constexpr bool kReserves = false;
  Map& out;
  void reserve(std::size_t) {}
  void add(std::string key, typename Map::mapped_type value) { out.insert_or_assign(std::move(key), std::move(value)); }
  void finish() {}
};
template <class T>
struct MapFill<StringMap<T>> {
  static constexpr bool kReserves = true;
  StringMap<T>& out;
  typename StringMap<T>::Builder builder{};
  void reserve(std::size_t count) { builder.reserve(count); }
  void add(std::string_view key, T value) { builder.insert_or_assign(key, std::move(value)); }
  void finish() { out = builder.take(); }
};

// Of the object at the reader (its text checked whole first), whose values `value`
// reads, the first failure its parse meets: each key once, in the place of its
// first occurrence, with its last value, read in that order; nothing when every
// last value reads. Costs the keys, never the values.
Result<void> first_failure_as_parsed(TextReader r, const std::function<Result<void>(TextReader&)>& value);

}  // namespace detail

// A map from text to values (a std::map, or a StringMap); a key given twice keeps
// its last value.
template <class Inner>
struct StringMapCodec {
  template <class Map>
  static Result<void> read(TextReader& r, Map& out) {
    const int b = r.peek_past_whitespace();
    if (b < 0) return tl::unexpected(r.error_at_byte("EOF while parsing a value"));
    if (b != '{') return tl::unexpected(r.invalid_type_here("a map"));
    detail::MapFill<Map> fill{out};
    auto walk = read_object(r, [&](std::string_view key) -> Result<void> {
      std::string name(key);  // the view ends with the value's first string
      typename Map::mapped_type value{};
      auto read = Inner::read(r, value);
      if (read) fill.add(std::move(name), std::move(value));
      return read;
    });
    if (walk) fill.finish();
    return r.fixed(std::move(walk));
  }
  template <class Map>
  static Result<void> read(const ordered_json& j, Map& out) {
    if (!j.is_object()) return fail(invalid_type(Unexpected::of(j), "a map"));
    detail::MapFill<Map> fill{out};
    for (const auto& [name, member] : j.items()) {
      typename Map::mapped_type value{};
      if (auto res = Inner::read(member, value); !res) return res;
      fill.add(name, std::move(value));
    }
    fill.finish();
    return {};
  }
  template <class Map>
  static Result<void> read_checked(TextReader& r, Map& out) {
    if (r.peek_past_whitespace() != '{') return read_shallow<StringMapCodec>(r, out);
    // Read as it comes, a repeated key's last value kept. A value that fails
    // counts only when it is its key's last, which only the whole object tells.
    const TextReader::Mark start = r.mark();
    TextReader from_start = r.fork();
    if (auto read = read_entries(r, out, false); read) return read;
    auto failure = detail::first_failure_as_parsed(std::move(from_start), [](TextReader& value) {
      typename Map::mapped_type read{};
      return json::read_checked<Inner>(value, read);
    });
    if (!failure) return failure;
    // Each value that failed was given again under its key: read once more,
    // passing over them.
    r.return_to(start);
    out = Map();
    return read_entries(r, out, true);
  }
  template <class Map>
  static void write(JsonWriter& w, const Map& v) {
    w.begin_object();
    for (const auto& [name, value] : v) {
      if (w.past_limit()) break;
      w.key(name);
      Inner::write(w, value);
    }
    w.end_object();
  }

 private:
  // The entries of the object at the reader in text order; with `pass_failures`,
  // a value that fails is passed over rather than ending the read.
  template <class Map>
  static Result<void> read_entries(TextReader& r, Map& out, bool pass_failures) {
    detail::MapFill<Map> fill{out};
    std::size_t count = 0;
    if constexpr (detail::MapFill<Map>::kReserves) {
      // Counted first, so a compact map's builder holds no room it will not use;
      // the room is taken once a value reads.
      TextReader counter = r.fork();
      (void)read_object(counter, [&](std::string_view) {
        ++count;
        return counter.skip_value();
      });
    }
    bool reserved = false;
    auto read = read_object(r, [&](std::string_view key) -> Result<void> {
      std::string name(key);
      typename Map::mapped_type value{};
      if (pass_failures) {
        TextReader at = r.fork();
        if (!json::read_checked<Inner>(at, value)) return r.skip_value();
        r = std::move(at);
      } else if (auto res = json::read_checked<Inner>(r, value); !res) {
        return res;
      }
      if (!reserved) fill.reserve(count);
      reserved = true;
      fill.add(std::move(name), std::move(value));
      return {};
    });
    if (read) fill.finish();
    return read;
  }
};

// ---- enumerations ----

// The names of an enumeration's variants, in order. With a fallback, a name
// that is none of them reads as that variant; without, it fails with
// "unknown variant".
struct VariantSpec {
  std::span<const std::string_view> names;
  std::optional<std::size_t> fallback;
};

// Reads a variant as its name or as a one-member object. With `payload`, the
// variants carry a text: only the object form holding a string is accepted
// and the plain name fails with "invalid type: unit variant, expected newtype
// variant" (an error without position; the enclosing reader places it).
Result<std::size_t> read_variant(TextReader& r, const VariantSpec& spec, std::string* payload = nullptr);
Result<std::size_t> read_variant(const ordered_json& j, const VariantSpec& spec, std::string* payload = nullptr);
// As read_variant reads the parsed value at the reader (its text checked whole
// first), with the same errors, building none of it.
Result<std::size_t> read_variant_checked(TextReader& r, const VariantSpec& spec, std::string* payload = nullptr);

template <class E>
struct EnumCodec {
  static VariantSpec spec() {
    return {std::span<const std::string_view>(EnumSchema<E>::names), EnumSchema<E>::fallback};
  }
  template <class Source>
  static Result<void> read(Source& source, E& out) {
    return take(read_variant(source, spec()), out);
  }
  static Result<void> read_checked(TextReader& r, E& out) { return take(read_variant_checked(r, spec()), out); }
  static void write(JsonWriter& w, E v) { w.string(name(v)); }
  static std::string_view name(E v) { return EnumSchema<E>::names[static_cast<std::size_t>(v)]; }

 private:
  static Result<void> take(const Result<std::size_t>& index, E& out) {
    if (!index) return tl::unexpected(index.error());
    out = static_cast<E>(*index);
    return {};
  }
};

template <Enumeration E>
std::string_view enum_name(E value) {
  return EnumCodec<E>::name(value);
}

// ---- records ----

namespace detail {

template <class R>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(RecordSchema<R>::fields)>>;

template <class R, std::size_t... Is>
constexpr std::array<std::string_view, sizeof...(Is)> field_keys(std::index_sequence<Is...>) {
  return {std::get<Is>(RecordSchema<R>::fields).key...};
}

template <class R>
inline constexpr auto kFieldKeys = field_keys<R>(std::make_index_sequence<field_count<R>>{});

template <class R, std::size_t... Is>
constexpr std::array<Presence, sizeof...(Is)> field_presences(std::index_sequence<Is...>) {
  return {std::get<Is>(RecordSchema<R>::fields).presence...};
}

template <class R>
inline constexpr auto kPresence = field_presences<R>(std::make_index_sequence<field_count<R>>{});

template <class R, class Source, std::size_t... Is>
Result<void> read_field(Source& source, R& record, std::size_t index, std::index_sequence<Is...>) {
  Result<void> result;
  (void)((index == Is ? (result = std::tuple_element_t<Is, std::remove_cvref_t<decltype(RecordSchema<R>::fields)>>::
                             codec::read(source, record.*(std::get<Is>(RecordSchema<R>::fields).member)),
                         true)
                      : false) ||
         ...);
  return result;
}

template <class R, std::size_t... Is>
Result<void> read_field_checked(TextReader& r, R& record, std::size_t index, std::index_sequence<Is...>) {
  using Fields = std::remove_cvref_t<decltype(RecordSchema<R>::fields)>;
  Result<void> result;
  (void)((index == Is ? (result = read_checked<typename std::tuple_element_t<Is, Fields>::codec>(
                             r, record.*(std::get<Is>(RecordSchema<R>::fields).member)),
                         true)
                      : false) ||
         ...);
  return result;
}

template <class R, std::size_t... Is>
void fill_default(R& record, std::size_t index, std::index_sequence<Is...>) {
  (void)((index == Is ? (std::get<Is>(RecordSchema<R>::fields).fill_default != nullptr
                             ? std::get<Is>(RecordSchema<R>::fields).fill_default(record)
                             : void(),
                         true)
                      : false) ||
         ...);
}

template <class R>
std::string struct_expected() {
  return fmt::format("struct {}", RecordSchema<R>::name);
}

template <class R>
std::string struct_elements_expected() {
  constexpr std::size_t n = field_count<R>;
  return fmt::format("struct {} with {} element{}", RecordSchema<R>::name, n, n == 1 ? "" : "s");
}

// The fields never seen: defaults, nothing for optional ones, the first
// required one in declaration order an error.
template <class R>
Result<void> finish_missing(R& record, const std::array<bool, field_count<R>>& seen) {
  constexpr auto seq = std::make_index_sequence<field_count<R>>{};
  for (std::size_t i = 0; i < field_count<R>; ++i) {
    if (seen[i]) continue;
    switch (kPresence<R>[i]) {
      case Presence::Required: return fail(missing_field(kFieldKeys<R>[i]));
      case Presence::Optional: break;
      case Presence::Defaulted: fill_default(record, i, seq); break;
    }
  }
  return {};
}

}  // namespace detail

// The index of the field that `key` (unescaped) names, by exact comparison.
template <Record R>
std::optional<std::size_t> field_index(std::string_view key) {
  const auto& keys = detail::kFieldKeys<R>;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return i;
  return std::nullopt;
}

template <class R>
struct RecordCodec {
  static constexpr std::size_t N = detail::field_count<R>;

  static Result<void> read(TextReader& r, R& out) {
    const int b = r.peek_past_whitespace();
    if (b < 0) return tl::unexpected(r.error_at_byte("EOF while parsing a value"));
    if (b != '[' && b != '{') return tl::unexpected(r.invalid_type_here(detail::struct_expected<R>()));
    if (auto d = r.enter(); !d) return d;
    r.eat();
    Result<void> body = b == '[' ? read_elements(r, out) : read_members(r, out);
    r.leave();
    // The closing check runs even after a failure: what it consumes moves the
    // position of an error that has none of its own.
    auto end = b == '[' ? r.end_seq() : r.end_map();
    return r.fixed(!body ? body : end);
  }

  static Result<void> read(const ordered_json& j, R& out) {
    constexpr auto seq = std::make_index_sequence<N>{};
    if (j.is_object()) {
      std::array<bool, N> seen{};
      [[maybe_unused]] Unknown unknown;
      [[maybe_unused]] std::size_t members_read = 0;
      for (const auto& [key, value] : j.items()) {
        ++members_read;
        const auto index = field_index<R>(key);
        if (!index) {
          if constexpr (KeepsUnknownMembers<R>) {
            // Room for every member left: a file of many unknown keys is held
            // without the slack of growing lists.
            if (unknown.members.empty()) unknown.members.reserve(j.size() - members_read + 1);
            unknown.members.add(unknown.after, key, value);
          }
          continue;
        }
        if (seen[*index]) return fail(duplicate_field(key));
        if (auto res = detail::read_field(value, out, *index, seq); !res) return res;
        seen[*index] = true;
        unknown.after = static_cast<std::uint32_t>(*index + 1);
      }
      unknown.keep(out);
      return detail::finish_missing(out, seen);
    }
    if (j.is_array()) {
      for (std::size_t i = 0; i < N; ++i) {
        if (i < j.size()) {
          if (auto res = detail::read_field(j[i], out, i, seq); !res) return res;
        } else if (detail::kPresence<R>[i] == Presence::Defaulted) {
          detail::fill_default(out, i, seq);
        } else {
          return fail(invalid_length(i, detail::struct_elements_expected<R>()));
        }
      }
      if (j.size() > N) return fail(invalid_length(j.size(), "fewer elements in array"));
      return {};
    }
    return fail(invalid_type(Unexpected::of(j), detail::struct_expected<R>()));
  }

  static Result<void> read_checked(TextReader& r, R& out) {
    const int b = r.peek_past_whitespace();
    if (b == '{') return read_checked_members(r, out);
    if (b == '[') return read_checked_elements(r, out);
    return read_as_value<RecordCodec>(r, out);
  }

  static void write(JsonWriter& w, const R& record) {
    std::uint32_t place = 0;
    // The unknown members that stood before the field at `place`.
    const auto write_unknown = [&] {
      if constexpr (KeepsUnknownMembers<R>) (record.*(RecordSchema<R>::unknown_members)).write(w, place);
    };
    w.begin_object();
    write_unknown();
    std::apply(
        [&](const auto&... fields) {
          ((w.key(fields.key), std::remove_cvref_t<decltype(fields)>::codec::write(w, record.*(fields.member)),
            ++place, write_unknown()),
           ...);
        },
        RecordSchema<R>::fields);
    w.end_object();
  }

 private:
  // The unknown members met so far, and the place of the next one.
  struct Unknown {
    std::uint32_t after = 0;
    UnknownMembers::Builder members;
    void keep(R& record) {
      if constexpr (KeepsUnknownMembers<R>) record.*(RecordSchema<R>::unknown_members) = members.take();
    }
  };

  static Result<void> read_members(TextReader& r, R& out) {
    constexpr auto seq = std::make_index_sequence<N>{};
    std::array<bool, N> seen{};
    [[maybe_unused]] Unknown unknown;
    MapAccess map(r);
    while (true) {
      auto key = map.next_key();
      if (!key) return tl::unexpected(key.error());
      if (!*key) break;
      const auto index = field_index<R>(**key);
      if (!index) {
        if constexpr (KeepsUnknownMembers<R>) {
          // The key's view ends with the next string read.
          std::string name(**key);
          if (auto res = r.parse_colon(); !res) return res;
          auto value = r.skip_value_text();
          if (!value) return tl::unexpected(value.error());
          // Checked as a skipped value is; read again within the value reader's
          // own depth, however deep the skip went, and dropped when that fails.
          TextReader value_reader(*value);
          (void)unknown.members.add(unknown.after, name, value_reader);
        } else {
          if (auto res = r.parse_colon(); !res) return res;
          if (auto res = r.skip_value(); !res) return res;
        }
        continue;
      }
      // Judged before the colon, so the error stands where the colon is.
      if (seen[*index]) return fail(duplicate_field(detail::kFieldKeys<R>[*index]));
      if (auto res = r.parse_colon(); !res) return res;
      if (auto res = detail::read_field(r, out, *index, seq); !res) return res;
      seen[*index] = true;
      unknown.after = static_cast<std::uint32_t>(*index + 1);
    }
    unknown.keep(out);
    return detail::finish_missing(out, seen);
  }

  // As the parsed object is read: a key given twice holds its first place with
  // its last value. The walk notes where each known value stands, then the
  // fields are read in that order.
  static Result<void> read_checked_members(TextReader& r, R& out) {
    constexpr auto seq = std::make_index_sequence<N>{};
    std::array<std::optional<TextReader>, N> values;
    std::array<std::size_t, N> order{};
    std::size_t known = 0;
    [[maybe_unused]] Unknown unknown;
    auto walk = read_object(r, [&](std::string_view key) -> Result<void> {
      const auto index = field_index<R>(key);
      if (!index) {
        if constexpr (KeepsUnknownMembers<R>) return unknown.members.add(unknown.after, key, r);
        return r.skip_value();
      }
      if (!values[*index]) {
        order[known++] = *index;
        unknown.after = static_cast<std::uint32_t>(*index + 1);
      }
      values[*index].emplace(r.fork());
      return r.skip_value();
    });
    if (!walk) return walk;
    std::array<bool, N> seen{};
    for (std::size_t i = 0; i < known; ++i) {
      if (auto res = detail::read_field_checked(*values[order[i]], out, order[i], seq); !res) return res;
      seen[order[i]] = true;
    }
    unknown.keep(out);
    return detail::finish_missing(out, seen);
  }

  static Result<void> read_checked_elements(TextReader& r, R& out) {
    constexpr auto seq = std::make_index_sequence<N>{};
    std::size_t count = 0;
    auto walk = read_array(r, [&](std::size_t index) -> Result<void> {
      ++count;
      if (index >= N) return r.skip_value();
      return detail::read_field_checked(r, out, index, seq);
    });
    if (!walk) return walk;
    for (std::size_t i = count; i < N; ++i) {
      if (detail::kPresence<R>[i] != Presence::Defaulted) {
        return fail(invalid_length(i, detail::struct_elements_expected<R>()));
      }
      detail::fill_default(out, i, seq);
    }
    if (count > N) return fail(invalid_length(count, "fewer elements in array"));
    return {};
  }

  static Result<void> read_elements(TextReader& r, R& out) {
    constexpr auto seq = std::make_index_sequence<N>{};
    SeqAccess elements(r);
    for (std::size_t i = 0; i < N; ++i) {
      auto more = elements.next();
      if (!more) return tl::unexpected(more.error());
      if (*more) {
        if (auto res = detail::read_field(r, out, i, seq); !res) return res;
      } else if (detail::kPresence<R>[i] == Presence::Defaulted) {
        detail::fill_default(out, i, seq);
      } else {
        return fail(invalid_length(i, detail::struct_elements_expected<R>()));
      }
    }
    return {};
  }
};

// ---- whole texts and values ----

// Exactly one value of type T, white space around it allowed.
template <class T, class C = Codec<T>>
Result<T> from_text(std::string_view text, TextReader::SkipDepth skip_depth = TextReader::SkipDepth::Counted) {
  TextReader reader(text, skip_depth);
  T value{};
  if (auto res = C::read(reader, value); !res) return tl::unexpected(res.error());
  if (auto res = reader.finish(); !res) return tl::unexpected(res.error());
  return value;
}

template <class T, class C = Codec<T>>
Result<T> from_value(const ordered_json& json) {
  T value{};
  if (auto res = C::read(json, value); !res) return tl::unexpected(res.error());
  return value;
}

template <class C, class T>
Result<void> read_checked(TextReader& r, T& out) {
  if constexpr (requires { C::read_checked(r, out); }) {
    return C::read_checked(r, out);
  } else if constexpr (ScalarCodec<C>) {
    return read_shallow<C>(r, out);
  } else {
    return read_as_value<C>(r, out);
  }
}

// What from_value(parse_json_value(text)) reads, with the same errors, made
// without the value of the whole text: the text is checked whole first, then
// read element by element, so that only small values are ever built. A text of
// up to megabytes costs about what the record holds, not tens of times that.
template <Record R>
Result<R> from_parsed_text(std::string_view text) {
  if (auto checked = check_json_text(text); !checked) return tl::unexpected(checked.error());
  TextReader reader(text);
  R record{};
  if (auto read = read_checked<RecordCodec<R>>(reader, record); !read) return tl::unexpected(read.error());
  return record;
}

template <class T, class C = Codec<T>>
void write(JsonWriter& writer, const T& value) {
  C::write(writer, value);
}

template <class T, class C = Codec<T>>
std::string to_compact_text(const T& value) {
  JsonWriter writer(JsonWriter::Style::Compact);
  C::write(writer, value);
  return writer.take();
}

template <class T, class C = Codec<T>>
std::string to_pretty_text(const T& value) {
  JsonWriter writer(JsonWriter::Style::Pretty);
  C::write(writer, value);
  return writer.take();
}

}  // namespace quorent::json
