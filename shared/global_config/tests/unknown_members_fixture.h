#pragma once

// A full record whose file holds keys the record does not know at every level:
// before the first known key, between known keys, after the last, inside the
// member records and inside the records of a list.

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "global_config/global_config.h"
#include "json/reader.h"
#include "json/writer.h"
#include "test_support/temp_env.h"

namespace quorent::global_config {

inline std::string unknown_members_fixture() {
  return test_support::read_file(QUORENT_GLOBAL_CONFIG_TEST_DATA "/unknown_members.json");
}

// The object's members with the runs of a known key and the unknown members
// after it in reverse order; unknown members before every known key stay first.
inline void reverse_known_runs(nlohmann::ordered_json& object,
                               const std::function<bool(std::string_view)>& is_known) {
  std::vector<std::vector<std::pair<std::string, nlohmann::ordered_json>>> runs(1);
  for (auto& [key, member] : object.items()) {
    if (is_known(key)) runs.emplace_back();
    runs.back().emplace_back(key, member);
  }
  std::reverse(runs.begin() + 1, runs.end());
  nlohmann::ordered_json reordered = nlohmann::ordered_json::object();
  for (auto& run : runs) {
    for (auto& [key, member] : run) reordered[key] = std::move(member);
  }
  object = std::move(reordered);
}

// The same record in one compact line, its known keys and those of its
// onboarding member in reverse order, each unknown member still after the
// known key it followed.
inline std::string reordered_compact(std::string_view pretty) {
  auto value = *json::parse_json_value(pretty);
  reverse_known_runs(value, [](std::string_view key) { return global_config_field_index(key).has_value(); });
  reverse_known_runs(value["onboarding"], [](std::string_view key) {
    return key == "model_type" || key == "skipped_login" || key == "completed";
  });
  return json::to_compact_json(value);
}

}  // namespace quorent::global_config
