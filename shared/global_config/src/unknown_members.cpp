/*
 * Keeps the members of a JSON object whose keys are not global config fields, stored as compact
 * JSON text; a non-object input yields no members, and empty compares that text with the empty
 * object.
 */
#include "global_config/unknown_members.h"

#include <utility>

#include "global_config/global_config.h"
#include "json/reader.h"
#include "json/writer.h"

namespace quorent::global_config {

UnknownMembers::UnknownMembers(std::string compact_object) : text_(std::move(compact_object)) {}

UnknownMembers UnknownMembers::of(const nlohmann::ordered_json& object) {
  nlohmann::ordered_json unknown = nlohmann::ordered_json::object();
  if (object.is_object()) {
    for (const auto& [key, member] : object.items()) {
      if (!global_config_field_index(key)) unknown[key] = member;
    }
  }
  return UnknownMembers(json::to_compact_json(unknown));
}

bool UnknownMembers::empty() const { return text_ == "{}"; }

nlohmann::ordered_json UnknownMembers::value() const {
  auto value = json::parse_json_value(text_);
  // Text that fails to parse yields an empty object rather than an error.
  return value ? std::move(*value) : nlohmann::ordered_json::object();
}

}  // namespace quorent::global_config
