// Reading and writing message actions. The variants differ in their payloads
// (none, a text, a list of pairs, a two-field body), so they are read here rather
// than through the plain-enumeration helper, with the same forms and errors.

#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>

#include "defaults/message.h"
#include "json/text_forms.h"

namespace quorent::defaults {

namespace {

using json::Result;
using json::TextReader;
using nlohmann::ordered_json;

// Expected-text for errors about one query pair, which must be an array of exactly two strings.
constexpr std::string_view kTuple2 = "a tuple of size 2";
// An object form without its variant name.
constexpr const char* kEmptyVariantObject = "invalid type: map, expected variant identifier";

// Reads and writes query parameters as an array of two-string arrays, e.g. [["a","1"],["b","2"]],
// once from raw text and once from a parsed value, with the same error texts where the two roads
// meet.
struct QueryParamsCodec {
  static Result<void> read(TextReader& r, QueryParams& out) {
    const int b = r.peek_past_whitespace();
    if (b < 0) return tl::unexpected(r.error_at_byte("EOF while parsing a value"));
    if (b != '[') return tl::unexpected(r.invalid_type_here("a sequence"));
    // enter can refuse the nested sequence, ending the read before the '[' is consumed; leave
    // below is paired only with a successful enter.
    if (auto d = r.enter(); !d) return d;
    r.eat();
    Result<void> body;
    json::SeqAccess seq(r);
    // The loop stops at the first failing pair or at the end of the sequence; pairs read before a
    // failure stay in out.
    while (body) {
      auto more = seq.next();
      if (!more) {
        body = tl::unexpected(more.error());
        break;
      }
      if (!*more) break;
      std::pair<std::string, std::string> pair;
      body = read_pair(r, pair);
      if (body) out.push_back(std::move(pair));
    }
    // end_seq runs even after a failed body, but the body's error wins, so the first problem found
    // is the one reported.
    r.leave();
    auto end = r.end_seq();
    return r.fixed(!body ? body : end);
  }

  static Result<void> read(const ordered_json& j, QueryParams& out) {
    if (!j.is_array()) return json::fail(json::invalid_type(json::Unexpected::of(j), "a sequence"));
    for (const auto& element : j) {
      // Unlike the text road, a pair with three strings fails here with invalid_length(3), not
      // with trailing characters.
      if (!element.is_array()) return json::fail(json::invalid_type(json::Unexpected::of(element), kTuple2));
      if (element.size() != 2) return json::fail(json::invalid_length(element.size(), kTuple2));
      std::pair<std::string, std::string> pair;
      if (auto res = json::StringCodec<>::read(element[0], pair.first); !res) return res;
      if (auto res = json::StringCodec<>::read(element[1], pair.second); !res) return res;
      out.push_back(std::move(pair));
    }
    return {};
  }

  // Writes the nested-array form both readers take; an empty list gives [].
  static void write(json::JsonWriter& w, const QueryParams& params) {
    w.begin_array();
    for (const auto& [name, value] : params) {
      w.begin_array();
      w.string(name);
      w.string(value);
      w.end_array();
    }
    w.end_array();
  }

 private:
  // Reads one [name, value] pair; ["a"] fails with invalid_length(1) and [] with
  // invalid_length(0), since i counts the strings already read.
  static Result<void> read_pair(TextReader& r, std::pair<std::string, std::string>& out) {
    const int b = r.peek_past_whitespace();
    if (b < 0) return tl::unexpected(r.error_at_byte("EOF while parsing a value"));
    if (b != '[') return tl::unexpected(r.invalid_type_here(kTuple2));
    if (auto d = r.enter(); !d) return d;
    r.eat();
    auto body = [&]() -> Result<void> {
      json::SeqAccess seq(r);
      // Lets the loop fill first and then second with one read call.
      std::string* parts[] = {&out.first, &out.second};
      for (std::size_t i = 0; i < 2; ++i) {
        auto more = seq.next();
        if (!more) return tl::unexpected(more.error());
        if (!*more) return json::fail(json::invalid_length(i, kTuple2));
        if (auto res = json::StringCodec<>::read(r, *parts[i]); !res) return res;
      }
      return {};
    }();
    r.leave();
    // A third element is left for the closing check: "trailing characters".
    auto end = r.end_seq();
    return r.fixed(!body ? body : end);
  }
};

}  // namespace
}  // namespace quorent::defaults

namespace quorent::json {

// query_params goes through the pair codec above instead of the default codec for its type.
template <>
struct RecordSchema<defaults::action::OpenHubWith> {
  using R = defaults::action::OpenHubWith;
  static constexpr std::string_view name = "variant Action::OpenHubWith";
  static constexpr auto fields = std::make_tuple(
      field_with<defaults::QueryParamsCodec>("query_params", &R::query_params), field("path", &R::path));
};

// associated_data may be absent from the input; callback_id may not.
template <>
struct RecordSchema<defaults::action::Callback> {
  using R = defaults::action::Callback;
  static constexpr std::string_view name = "variant Action::Callback";
  static constexpr auto fields = std::make_tuple(field("callback_id", &R::callback_id),
                                                 field("associated_data", &R::associated_data, Presence::Optional));
};

}  // namespace quorent::json

namespace quorent::defaults {
namespace {

enum class PayloadKind { Unit, QueryParams, Text, OpenHubWith, Callback };

// Maps an Action variant index to its payload shape; every unlisted index is a unit variant, e.g.
// index 15 gives Text and index 4 gives Unit.
PayloadKind payload_kind(std::size_t index) {
  switch (index) {
    case 2: return PayloadKind::QueryParams;
    case 3: return PayloadKind::OpenHubWith;
    case 15:
    case 16: return PayloadKind::Text;
    case 17: return PayloadKind::Callback;
    default: return PayloadKind::Unit;
  }
}

// Emplaces the alternative whose index equals index; || stops the fold at the first match, and an
// index matching none leaves the default-constructed first alternative. Every alternative must be
// default-constructible to compile, though only unit kinds reach it at run time.
template <std::size_t... Is>
Action unit_action(std::size_t index, std::index_sequence<Is...>) {
  Action out;
  (void)((index == Is ? (out.emplace<Is>(), true) : false) || ...);
  return out;
}

// The position in kActionNames is used directly as the Action alternative index, so the two must
// stay in the same order.
Action make_unit(std::size_t index) { return unit_action(index, std::make_index_sequence<kActionNames.size()>{}); }

// Linear search; an unknown name yields an error that lists every known name.
Result<std::size_t> match_action(std::string_view name) {
  for (std::size_t i = 0; i < kActionNames.size(); ++i)
    if (kActionNames[i] == name) return i;
  return json::fail(json::unknown_variant(name, std::span<const std::string_view>(kActionNames)));
}

// The error for a payload variant written as a bare string: OpenHubWith and Callback are struct
// variants, the pair and text variants newtype variants.
std::string unit_variant_error(PayloadKind kind) {
  const bool is_struct = kind == PayloadKind::OpenHubWith || kind == PayloadKind::Callback;
  return json::invalid_type(json::Unexpected{json::Unexpected::Kind::UnitVariant, false, 0, 0, 0, {}},
                            is_struct ? "struct variant" : "newtype variant");
}

// Reads the payload of variant `index` from its value: a reader placed at it (the
// text road) or a parsed value; only the unit payload differs between the two.
template <class Source>
Result<void> read_payload(Source& source, std::size_t index, Action& out) {
  switch (payload_kind(index)) {
    case PayloadKind::Unit: {
      if constexpr (std::is_same_v<Source, TextReader>) {
        // The text road takes only the literal null for a unit payload: the n is eaten and the
        // rest must be ull.
        if (source.peek_past_whitespace() != 'n') return tl::unexpected(source.invalid_type_here("unit"));
        source.eat();
        if (auto ident = source.parse_ident("ull"); !ident) return ident;
      } else {
        if (!source.is_null()) return json::fail(json::invalid_type(json::Unexpected::of(source), "unit"));
      }
      out = make_unit(index);
      return {};
    }
    case PayloadKind::QueryParams: {
      action::OpenHubWithQueryParams value;
      if (auto res = QueryParamsCodec::read(source, value.query_params); !res) return res;
      out = std::move(value);
      return {};
    }
    case PayloadKind::Text: {
      std::string text;
      if (auto res = json::StringCodec<>::read(source, text); !res) return res;
      // Index 15 holds a URL and index 16 a feedback score, both plain strings.
      if (index == 15)
        out = action::OpenUrl{std::move(text)};
      else
        out = action::SetFeedbackScore{std::move(text)};
      return {};
    }
    case PayloadKind::OpenHubWith: {
      action::OpenHubWith value;
      if (auto res = json::RecordCodec<action::OpenHubWith>::read(source, value); !res) return res;
      out = std::move(value);
      return {};
    }
    case PayloadKind::Callback: {
      action::Callback value;
      if (auto res = json::RecordCodec<action::Callback>::read(source, value); !res) return res;
      out = std::move(value);
      return {};
    }
  }
  // Not reached, as every enumerator returns above; it keeps the function from ending without a
  // value.
  return {};
}

}  // namespace

// Accepts a bare string for unit variants or an object {"name": payload}; a string naming a
// payload variant fails after the string is consumed.
Result<void> ActionCodec::read(TextReader& r, Action& out) {
  const int b = r.peek_past_whitespace();
  if (b == '"') {
    r.eat();
    auto name = r.parse_string();
    if (!name) return tl::unexpected(name.error());
    auto index = r.fixed(match_action(*name));
    if (!index) return tl::unexpected(index.error());
    const PayloadKind kind = payload_kind(*index);
    if (kind != PayloadKind::Unit) return tl::unexpected(r.error_here(unit_variant_error(kind)));
    out = make_unit(*index);
    return {};
  }
  if (b != '{') return tl::unexpected(r.error_at_byte(b < 0 ? "EOF while parsing a value" : "expected value"));

  if (auto d = r.enter(); !d) return d;
  r.eat();
  auto body = [&]() -> Result<void> {
    const int c = r.peek_past_whitespace();
    if (c < 0) return tl::unexpected(r.error_at_byte("EOF while parsing a value"));
    // The brace is eaten first so the error points after {}; the parsed-value road instead reports
    // that the map needs a single key.
    if (c == '}') {
      r.eat();
      return tl::unexpected(r.error_here(kEmptyVariantObject));
    }
    if (c != '"') return tl::unexpected(r.invalid_type_here("variant identifier"));
    r.eat();
    auto name = r.parse_string();
    if (!name) return tl::unexpected(name.error());
    auto index = r.fixed(match_action(*name));
    if (!index) return tl::unexpected(index.error());
    if (auto colon = r.parse_colon(); !colon) return colon;
    // Checked here so a missing payload reports end of input rather than a type error from the
    // payload reader.
    if (r.peek_past_whitespace() < 0) return tl::unexpected(r.error_at_byte("EOF while parsing a value"));
    return read_payload(r, *index, out);
  }();
  // leave runs whether the body succeeded or not, balancing the enter above.
  r.leave();
  if (!body) return body;
  // One variant per action: a second member is refused.
  const int c = r.peek_past_whitespace();
  if (c == '}') {
    r.eat();
    return {};
  }
  // A comma after the payload gives "expected value", and input ending before the brace gives "EOF
  // while parsing an object".
  return tl::unexpected(r.error_here(c < 0 ? "EOF while parsing an object" : "expected value"));
}

// Same forms as the text road on an already parsed value; a map with zero or two members fails as
// not having a single key.
Result<void> ActionCodec::read(const ordered_json& j, Action& out) {
  if (j.is_string()) {
    auto index = match_action(j.get_ref<const std::string&>());
    if (!index) return tl::unexpected(index.error());
    const PayloadKind kind = payload_kind(*index);
    if (kind != PayloadKind::Unit) return json::fail(unit_variant_error(kind));
    out = make_unit(*index);
    return {};
  }
  if (!j.is_object()) return json::fail(json::invalid_type(json::Unexpected::of(j), "string or map"));
  if (j.size() != 1)
    return json::fail(json::invalid_value(json::Unexpected{json::Unexpected::Kind::Map, false, 0, 0, 0, {}},
                                          "map with a single key"));
  // The map's only member, its key naming the variant.
  const auto member = j.items().begin();
  auto index = match_action(member.key());
  if (!index) return tl::unexpected(index.error());
  return read_payload(member.value(), *index, out);
}

// Always writes the object form, a unit variant as {"name":null}, which both readers accept; the
// bare-string form is never written.
void ActionCodec::write(json::JsonWriter& w, const Action& action) {
  w.begin_object();
  w.key(action_name(action));
  std::visit(
      [&](const auto& value) {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, action::OpenHubWithQueryParams>) {
          QueryParamsCodec::write(w, value.query_params);
        } else if constexpr (std::is_same_v<V, action::OpenUrl>) {
          w.string(value.url);
        } else if constexpr (std::is_same_v<V, action::SetFeedbackScore>) {
          w.string(value.score);
        } else if constexpr (std::is_same_v<V, action::OpenHubWith> || std::is_same_v<V, action::Callback>) {
          json::RecordCodec<V>::write(w, value);
        } else {
          // Unit variants: null is the payload the readers require.
          w.null();
        }
      },
      action);
  w.end_object();
}

}  // namespace quorent::defaults
