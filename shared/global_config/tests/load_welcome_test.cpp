// The welcome page as the load opens it: once, for the process that created the
// file of a new installation, and only when neither a remote workspace nor the
// feature table says otherwise. Opening it collects the properties of every
// event, which registers the "Basic" and "properties-observer" observers before
// the load registers its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "analytics_event/registry.h"
#include "global_config/config_file.h"
#include "global_config/features.h"
#include "global_config/state.h"
#include "global_config/welcome_page.h"
#include "load_child.h"
#include "test_support/child_process.h"
#include "test_support/temp_env.h"

namespace quorent::global_config {
namespace {

using test_support::exited;
using test_support::IsolatedHome;
using test_support::run_in_child;

std::vector<std::string> observer_names() {
  std::vector<std::string> names;
  for (const auto& observer : analytics_event::registry_snapshot().observers) names.push_back(observer->name());
  return names;
}

bool has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(LoadWelcome, ANewInstallationOpensThePageOnceUnlessARemoteWorkspaceOrAFeatureSaysNo) {
  // Every new record gets the drawn generation; in this table telemetry starts a
  // generation later than the welcome page stops, where the embedded table differs.
  auto features = parse_features_text(R"(features = [
    { enabled_features = ["should_open_welcome_in_hub"], generation = 51, comparator = "EqualOrGreater" },
    { enabled_features = ["telemetry"], generation = 51, comparator = "EqualOrGreater" },
])");
  ASSERT_TRUE(features) << features.error();
  struct Case {
    std::string name;
    std::uint64_t generation;
    std::optional<std::string> remote_workspace;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"generation without the hub's welcome", 50, std::nullopt, true},
      {"remote workspace, empty value", 50, "", false},
      {"remote workspace with a value that is not Unicode counts as unset", 50, "\xff", true},
      {"generation with the hub's welcome", 51, std::nullopt, false},
  };
  for (const Case& c : cases) {
    IsolatedHome home;
    if (c.remote_workspace) home.env().set("GITPOD_REPO_ROOT", *c.remote_workspace);
    const std::string generations =
        "generations = [ { generation = " + std::to_string(c.generation) + ", percentage = 100 } ]";
    auto load = [&] {
      std::vector<std::string> opened;
      LoadEnvironment environment;
      environment.generations = generations;
      environment.features = *features;
      environment.open_browser = [&](const std::string& address) -> tl::expected<void, std::string> {
        opened.push_back(address);
        return {};
      };
      analytics_event::set_global_property("client", "vscode");
      const std::vector<std::string> before = observer_names();
      SharedGlobalConfig shared = load_global_config(environment);
      auto state = shared->read();
      CHILD_CHECK(state->config->generation == c.generation);
      CHILD_CHECK(state->config->enable_telemetry == (c.generation >= 51));
      const std::string address =
          std::string(welcome_page_base()) + "?clientName=vscode&timeStamp=" + config_id(*state->config);
      const bool opens = c.opens && state->created;
      CHILD_CHECK(opened == (opens ? std::vector<std::string>{address} : std::vector<std::string>{}));

      // The observers the load added, in order: the page's two (when missing), then its own.
      std::vector<std::string> expected = before;
      if (!opened.empty()) {
        for (const char* name : {"Basic", "properties-observer"}) {
          if (!has(before, name)) expected.push_back(name);
        }
      }
      CHILD_CHECK(!has(before, "Global Config"));
      expected.push_back("Global Config");
      CHILD_CHECK(observer_names() == expected);
      return state->created ? 10 : 20;
    };
    // The first process creates the file; a second one finds it and opens nothing.
    EXPECT_EQ(run_in_child(load), exited(10)) << c.name;
    EXPECT_TRUE(std::filesystem::exists(load_child::config_file(home))) << c.name;
    EXPECT_EQ(run_in_child(load), exited(20)) << c.name;
  }
}

}  // namespace
}  // namespace quorent::global_config
