#pragma once

// Reading rows of the embedded TOML tables with messages in the same words as
// the JSON readers ("missing field `x`", "invalid type: ..., expected ...").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <tl/expected.hpp>
#include <toml++/toml.h>

namespace quorent::global_config::toml_rows {

inline std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return fmt::format("string \"{}\"", node.value<std::string>().value_or(""));
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.value<std::int64_t>().value_or(0));
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", node.value<double>().value_or(0));
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.value<bool>().value_or(false));
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    default:
      return "date-time";
  }
}

inline std::string invalid_type(const toml::node& node, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(node), expected);
}

// The whole document, or the reader's syntax error with its position.
inline tl::expected<toml::table, std::string> parse_document(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    const auto& begin = error.source().begin;
    return tl::unexpected(fmt::format("{} at line {} column {}", error.description(), begin.line, begin.column));
  }
}

// The root array `key`, present exactly once (TOML refuses a key given twice).
inline tl::expected<const toml::array*, std::string> root_array(const toml::table& root, std::string_view key) {
  const toml::node* node = root.get(key);
  if (node == nullptr) return tl::unexpected(fmt::format("missing field `{}`", key));
  const toml::array* array = node->as_array();
  if (array == nullptr) return tl::unexpected(invalid_type(*node, "a sequence"));
  return array;
}

inline tl::expected<std::uint64_t, std::string> required_u64(const toml::table& row, std::string_view key) {
  const toml::node* node = row.get(key);
  if (node == nullptr) return tl::unexpected(fmt::format("missing field `{}`", key));
  auto value = node->value_exact<std::int64_t>();
  if (!value) return tl::unexpected(invalid_type(*node, "u64"));
  if (*value < 0) return tl::unexpected(fmt::format("invalid value: integer `{}`, expected u64", *value));
  return static_cast<std::uint64_t>(*value);
}

}  // namespace quorent::global_config::toml_rows
