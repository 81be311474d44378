/*
 * Turns JsonMap values into compact JSON text, but first refuses anything a reader could not
 * parse: strings or object keys that are not valid UTF-8, binary values and discarded values.
 * check_writable walks the value recursively and stops at the first problem, reporting it as a
 * JsonError. append_json and to_compact_json run that check before handing the value to the shared
 * json writer. to_compact_object checks a leading key/value pair plus an object's members the same
 * way, then writes them in that order. append_json_float writes doubles that are not finite as
 * null.
 */
#include "analytics/json_writer.h"

#include <cmath>

#include <fmt/format.h>

#include "json/text_forms.h"
#include "json/utf8.h"
#include "json/writer.h"

namespace quorent::analytics {
namespace {

using analytics_event::JsonMap;

tl::expected<void, JsonError> check_text(std::string_view text) {
  // The reported position is an offset within this one string, not within the whole document being
  // written.
  if (auto invalid = json::first_invalid_utf8(text)) {
    return tl::unexpected(JsonError{fmt::format("invalid UTF-8 at byte {} of a string", *invalid)});
  }
  return {};
}

// Everything the shared writer would write without complaint but a peer could not
// read: text that is not UTF-8, binary and discarded values.
tl::expected<void, JsonError> check_writable(const JsonMap& value) {
  switch (value.type()) {
    case JsonMap::value_t::string: return check_text(value.get_ref<const std::string&>());
    case JsonMap::value_t::array:
      for (const JsonMap& element : value) {
        if (auto checked = check_writable(element); !checked) return checked;
      }
      return {};
    case JsonMap::value_t::object:
      for (auto it = value.begin(); it != value.end(); ++it) {
        // Keys are checked as text too, because they are written as JSON strings just like values.
        if (auto checked = check_text(it.key()); !checked) return checked;
        if (auto checked = check_writable(it.value()); !checked) return checked;
      }
      return {};
    case JsonMap::value_t::binary: return tl::unexpected(JsonError{"binary values have no JSON form"});
    case JsonMap::value_t::discarded: return tl::unexpected(JsonError{"a discarded value has no JSON form"});
    // Numbers, booleans and null fall here; they always have a JSON form.
    default: return {};
  }
}

}  // namespace

void append_json_float(std::string& out, double value) {
  // JSON has no literal for NaN or infinity, so those become null. For example, 1.0/0.0 appends
  // null, while 2.5 appends format_double's text.
  out += std::isfinite(value) ? json::format_double(value) : std::string("null");
}

tl::expected<void, JsonError> append_json(std::string& out, const JsonMap& value) {
  if (auto checked = check_writable(value); !checked) return checked;
  // Appending happens only after the whole value passed the check, so on error out is left exactly
  // as it was.
  out += json::to_compact_json(value);
  return {};
}

tl::expected<std::string, JsonError> to_compact_json(const JsonMap& value) {
  std::string out;
  // The error is moved into the string-returning expected; out starts empty, so a success holds
  // just this value.
  if (auto written = append_json(out, value); !written) return tl::unexpected(std::move(written.error()));
  return out;
}

tl::expected<std::string, JsonError> to_compact_object(std::string_view first_key, std::string_view first_value,
                                                       const JsonMap& members) {
  // A null members value is accepted: iterating a null JsonMap yields nothing, so the loop below
  // writes only the first pair.
  if (!members.is_object() && !members.is_null()) return tl::unexpected(JsonError{"the members are not an object"});
  // Checked whole before writing: the writer accepts what a peer could not read.
  for (std::string_view text : {first_key, first_value}) {
    if (auto checked = check_text(text); !checked) return tl::unexpected(std::move(checked.error()));
  }
  if (auto checked = check_writable(members); !checked) return tl::unexpected(std::move(checked.error()));
  // first_key is written first so it leads the object. A member with the same key is written again
  // after it, not merged into it.
  json::JsonWriter writer(json::JsonWriter::Style::Compact);
  writer.begin_object();
  writer.key(first_key);
  writer.string(first_value);
  for (auto it = members.begin(); it != members.end(); ++it) {
    writer.key(it.key());
    writer.value(it.value());
  }
  writer.end_object();
  return writer.take();
}

}  // namespace quorent::analytics
