/*
 * Writes JSON into an internal string: Compact adds no whitespace, Pretty indents two spaces per
 * level, and any other style breaks lines but indents nested ones by one space. open_ holds one
 * flag per open array or object, set once it has a member, which decides commas and whether the
 * closing bracket goes on a new line; after_key_ lets the value after key() skip the separator.
 * value() walks an nlohmann tree into these calls.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>

#include "json/text_forms.h"

namespace quorent::json {

JsonWriter::JsonWriter(Style style) : style_(style) { out_.reserve(128); }

void write_escaped_string(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    // Printable ASCII and all bytes 0x80 and above are copied in runs, so UTF-8 passes through
    // untouched; only quote, backslash and control bytes break a run.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(value.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(value.substr(run));
  out.push_back('"');
}

void JsonWriter::newline_and_indent(std::size_t depth) {
  out_.push_back('\n');
  if (style_ == Style::Pretty) {
    out_.append(depth * 2, ' ');
  } else if (depth > 0) {
    out_.push_back(' ');
  }
}

void JsonWriter::before_value() {
  // A value right after key() or at top level takes no separator; only array elements need a comma
  // and line break.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  // An array element: separator and indentation.
  if (open_.back()) out_.push_back(',');
  if (style_ != Style::Compact) newline_and_indent(open_.size());
  open_.back() = true;
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  char buffer[24];
  // 24 bytes hold the 20 digits of any uint64 or a signed value with its minus.
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
}

void JsonWriter::signed_integer(std::int64_t value) {
  before_value();
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
}

void JsonWriter::floating(double value) {
  before_value();
  // JSON has no infinities or NaN, so they are written as null.
  out_ += std::isfinite(value) ? format_double(value) : "null";
}

void JsonWriter::number_text(std::string_view text) {
  before_value();
  // The text goes in as given, with no check that it is a number.
  out_ += text;
}

void JsonWriter::string(std::string_view value) {
  before_value();
  write_escaped_string(out_, value);
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  open_.push_back(false);
}

void JsonWriter::key(std::string_view name) {
  // Needs an open object: open_.back() is read without checking open_.
  if (open_.back()) out_.push_back(',');
  if (style_ != Style::Compact) newline_and_indent(open_.size());
  open_.back() = true;
  write_escaped_string(out_, name);
  out_ += style_ != Style::Compact ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::end_object() {
  const bool had_members = open_.back();
  open_.pop_back();
  // Empty containers close on the same line, giving {} or [].
  if (had_members && style_ != Style::Compact) newline_and_indent(open_.size());
  out_.push_back('}');
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  open_.push_back(false);
}

void JsonWriter::end_array() {
  const bool had_elements = open_.back();
  open_.pop_back();
  if (had_elements && style_ != Style::Compact) newline_and_indent(open_.size());
  out_.push_back(']');
}

void JsonWriter::value(const nlohmann::ordered_json& value) {
  using value_t = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case value_t::boolean: boolean(value.get<bool>()); return;
    case value_t::number_unsigned: unsigned_integer(value.get<std::uint64_t>()); return;
    case value_t::number_integer: signed_integer(value.get<std::int64_t>()); return;
    case value_t::number_float: floating(value.get<double>()); return;
    case value_t::string: string(value.get_ref<const std::string&>()); return;
    case value_t::array:
      begin_array();
      for (const auto& element : value) {
        // Stops early once past_limit() holds, but still closes the container so brackets stay
        // balanced.
        if (past_limit()) break;
        this->value(element);
      }
      end_array();
      return;
    case value_t::object:
      begin_object();
      for (const auto& [name, member] : value.items()) {
        if (past_limit()) break;
        key(name);
        this->value(member);
      }
      end_object();
      return;
    default: null(); return;
  }
}

std::string to_pretty_json(const nlohmann::ordered_json& value) {
  JsonWriter writer(JsonWriter::Style::Pretty);
  writer.value(value);
  return writer.take();
}

std::string to_compact_json(const nlohmann::ordered_json& value) {
  JsonWriter writer(JsonWriter::Style::Compact);
  writer.value(value);
  return writer.take();
}

}  // namespace quorent::json
