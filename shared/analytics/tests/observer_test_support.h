#pragma once

// What the suites of this program share about the built-in observers: every test
// process runs in a temporary home (the observers read stored objects there), and
// request bodies can be compared without the system-information members, whose
// values change from one event to the next.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "test_support/temp_env.h"

namespace quorent::analytics::testing {

// The properties the "Basic" observer adds to every event, in their order.
inline const std::vector<std::string>& basic_property_names() {
  static const std::vector<std::string> names{
      "current_version", "process_id", "arch", "parent_process_id", "elapsed", "grandparent_process_id", "os",
      "os_version", "available_processors", "total_memory", "free_memory", "process_memory", "install_uuid",
      "hostname", "is_wsl", "is_debug_mode", "experiment_variation", "experiment", "flags_variants", "rollouts",
      "experiment_source", "binaryVersion", "is_vm", "cpu_supports_fma", "cpu_supports_avx", "cpu_supports_avx2",
      "hypervisor", "binary_name", "is_docker_running", "apple_cpu_kind"};
  return names;
}

// A compact JSON object's text with the top-level members of the "Basic" observer
// left out; every other member keeps its exact text and place.
inline std::string without_basic_members(std::string_view body) {
  const std::set<std::string> basic(basic_property_names().begin(), basic_property_names().end());
  if (body.size() < 2 || body.front() != '{') return std::string(body);
  std::string out = "{";
  std::size_t at = 1;
  while (at < body.size() - 1) {
    // One member: up to the next comma outside strings and nesting.
    std::size_t end = at;
    int depth = 0;
    bool in_string = false;
    for (; end < body.size() - 1; ++end) {
      const char c = body[end];
      if (in_string) {
        if (c == '\\') ++end;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    const std::string_view member = body.substr(at, end - at);
    const std::size_t colon = member.find("\":");
    const std::string name(member.substr(1, colon == std::string_view::npos ? 0 : colon - 1));
    if (basic.count(name) == 0) {
      if (out.size() > 1) out += ',';
      out += member;
    }
    at = end + 1;
  }
  return out + "}";
}

// Points HOME, the XDG folders and the product's locations into one temporary
// home for the whole test program. Copies of the program that run death tests
// inherit the environment and use the same home.
class IsolatedHomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv(kMarker) != nullptr) return;
    home_.emplace();
    home_->env().set(kMarker, "1");
  }
  void TearDown() override { home_.reset(); }

 private:
  static constexpr const char* kMarker = "QUORENT_ANALYTICS_TEST_HOME";
  std::optional<test_support::IsolatedHome> home_;
};

inline ::testing::Environment* const kIsolatedHome =
    ::testing::AddGlobalTestEnvironment(new IsolatedHomeEnvironment);

}  // namespace quorent::analytics::testing
