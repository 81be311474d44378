/*
 * Checks the decision functions for inline suggestions mode, snippet flags and property reads
 * against scripted inputs. Each test fills a World with a feature lookup, a globals map, named
 * flags, an experiment source and a shared configuration. World::sources wraps those in the
 * callables a DecisionSources expects. Table tests run every case twice, once with fake_feature
 * and once with the embedded feature table, so a case passes only if both lookups agree on its
 * generation. A fresh World per case keeps the flags of one case out of the next.
 */
#include "global_config/decisions.h"

#include <map>
#include <utility>

#include <gtest/gtest.h>

namespace quorent::global_config {
namespace {

// A small stand-in for the feature table: a feature is on from a generation on.
bool fake_feature(const GlobalConfig& config, std::string_view name) {
  // The transparent std::less<> lets find take the string_view directly, without building a
  // std::string key.
  static const std::map<std::string, std::uint64_t, std::less<>> from = {
      {"inline_suggestions_mode.vscode", 49},
      {"inline_suggestions_feature_mode", 50},
  };
  auto it = from.find(name);
  // A listed name is on only when a generation is set and reaches its threshold: generation 49
  // turns on the vscode mode but not the feature mode, which needs 50, and an empty generation
  // turns both off.
  if (it != from.end()) return config.generation && *config.generation >= it->second;
  if (name == "snippet_suggestions_is_enabled_by_generation") {
    // Comparing the optional with a value is false when the generation is empty, so only exactly
    // 61 and 62 pass, matching the two Equal rows for this name in the embedded table.
    return config.generation == std::uint64_t{61} || config.generation == std::uint64_t{62};
  }
  return false;
}

using FeatureLookup = std::function<bool(const GlobalConfig&, std::string_view)>;

// Every table runs twice: against the stand-in and against the embedded feature
// table, whose rows the cases' generations were chosen from.
const std::pair<const char*, FeatureLookup> kFeatureTables[] = {
    {"stand-in", fake_feature},
    {"embedded", [](const GlobalConfig& config, std::string_view name) { return is_feature_enabled(config, name); }},
};

// Mutable backing state for DecisionSources; the callables from sources() capture this World by
// pointer, so it must outlive every use of them.
struct World {
  FeatureLookup feature = fake_feature;
  JsonMap globals = JsonMap::object();
  defaults::Flags flags;
  defaults::ExperimentSource source = defaults::ExperimentSource::Hardcoded;
  GlobalConfig shared;  // what the shared configuration holds

  // The five callables are, in order: feature lookup on a given configuration, flag lookup by
  // name, configuration snapshot, feature lookup on the shared configuration, and the globals map.
  DecisionSources sources() {
    return DecisionSources{
        feature,
        [this](std::string_view name) -> std::optional<defaults::Parameter> {
          // An unknown name gives nullopt rather than a default Parameter, which the cases about
          // absent flags rely on.
          auto it = flags.find(std::string(name));
          if (it == flags.end()) return std::nullopt;
          return it->second;
        },
        [this] {
          // Built anew on each call, so it reflects whatever source and flags the World holds at
          // that moment.
          auto config = std::make_shared<defaults::Configuration>();
          config->experiment_source = source;
          config->flags = flags;
          return std::shared_ptr<const defaults::Configuration>(config);
        },
        [this](std::string_view name) { return feature(shared, name); },
        [this] { return globals; },
    };
  }
};

GlobalConfig with_generation(std::optional<std::uint64_t> generation) {
  GlobalConfig c;
  c.generation = generation;
  return c;
}

// The expected results pin down precedence: an explicit inline_suggestions_mode of false wins over
// flags, a general flag wins over a client-specific one, and the client name in flag keys comes
// from the globals' client string, becoming intellij when clientIsUltimate is the boolean false.
TEST(InlineSuggestionsMode, Table) {
  struct Case {
    const char* what;
    JsonMap globals;
    std::map<std::string, JsonMap> flags;
    GlobalConfig config;
    bool expected;
  };
  // Configurations that each set one field; some_clients has no generation, so its true result
  // comes from the client list alone.
  GlobalConfig explicit_off = with_generation(50);
  explicit_off.inline_suggestions_mode = false;
  GlobalConfig empty_clients = with_generation(50);
  empty_clients.inline_suggestions_mode_clients = InlineSuggestionsModeClients{};
  GlobalConfig some_clients;
  some_clients.inline_suggestions_mode_clients = InlineSuggestionsModeClients{{"emacs"}};

  // Worked pair: sublime is off at generation 49 and on at 50, matching the thresholds for the
  // vscode mode (49) and the general feature mode (50).
  const std::vector<Case> cases = {
      {"nothing at all", JsonMap::object(), {}, GlobalConfig{}, true},
      {"vscode, generation 49", {{"client", "vscode"}}, {}, with_generation(49), true},
      {"sublime, generation 49", {{"client", "sublime"}}, {}, with_generation(49), false},
      {"sublime, generation 50", {{"client", "sublime"}}, {}, with_generation(50), true},
      {"a client and no generation", {{"client", "vscode"}}, {}, GlobalConfig{}, false},
      {"explicit off beats flags", {{"client", "vscode"}}, {{"inline_suggestions_mode_enabled", true}}, explicit_off,
       false},
      {"empty client list", JsonMap::object(), {}, empty_clients, false},
      {"any client list", {{"client", "vscode"}}, {}, some_clients, true},
      {"general flag false beats the client flag",
       {{"client", "vscode"}},
       {{"inline_suggestions_mode_enabled", false}, {"inline_suggestions_mode_enabled.vscode", true}},
       with_generation(50),
       false},
      {"client flag when the general one is absent",
       {{"client", "sublime"}},
       {{"inline_suggestions_mode_enabled.sublime", true}},
       with_generation(1),
       true},
      {"a text flag counts as absent", JsonMap::object(), {{"inline_suggestions_mode_enabled", "false"}},
       GlobalConfig{}, true},
      {"clientIsUltimate false makes intellij",
       {{"client", "vscode"}, {"clientIsUltimate", false}},
       {{"inline_suggestions_mode_enabled.intellij", false}},
       with_generation(49),
       false},
      {"clientIsUltimate as text changes nothing",
       {{"client", "vscode"}, {"clientIsUltimate", "true"}},
       {{"inline_suggestions_mode_enabled.intellij", false}},
       with_generation(49),
       true},
      {"a numeric client is no client", {{"client", 7}}, {}, with_generation(1), true},
      {"an empty client names end in the full stop", {{"client", ""}}, {{"inline_suggestions_mode_enabled.", false}},
       GlobalConfig{}, false},
  };
  for (const auto& [table, feature] : kFeatureTables) {
    for (const Case& c : cases) {
      World world;
      world.feature = feature;
      world.globals = c.globals;
      // Each flag gets the case's value as its first member and an empty second member.
      for (const auto& [name, value] : c.flags) world.flags[name] = defaults::Parameter{value, std::nullopt};
      // The message names both table and case, because every case runs once per feature table.
      EXPECT_EQ(is_inline_suggestions_mode_enabled(c.config, world.sources()), c.expected) << table << ": " << c.what;
    }
  }
}

// Only the API and APIErrorResponse sources can turn snippets on; then the shared generation must
// be 61 or 62, and a boolean override flag replaces the result while a text override is ignored.
TEST(SnippetFlags, Table) {
  struct Case {
    defaults::ExperimentSource source;
    std::optional<std::uint64_t> generation;
    std::optional<JsonMap> override_flag;
    bool expected;
  };
  using S = defaults::ExperimentSource;
  const Case cases[] = {
      {S::Hardcoded, 61, std::nullopt, false}, {S::Unknown, 62, std::nullopt, false},
      {S::API, 61, std::nullopt, true},        {S::APIErrorResponse, 62, std::nullopt, true},
      {S::API, 61, JsonMap(false), false},     {S::API, 61, JsonMap(true), true},
      {S::API, 61, JsonMap("false"), true},    {S::API, 9999, std::nullopt, false},
  };
  for (const auto& [table, feature] : kFeatureTables) {
    for (const Case& c : cases) {
      World world;
      world.feature = feature;
      world.source = c.source;
      // Goes into World::shared, which the fourth callable of sources() consults.
      world.shared = with_generation(c.generation);
      if (c.override_flag) {
        world.flags["snippet_suggestions_is_enabled_by_generation_remote_override"] = {*c.override_flag, std::nullopt};
      }
      EXPECT_EQ(snippet_flags(world.sources()), c.expected)
          << table << ": " << static_cast<int>(c.source) << " " << *c.generation;
    }
  }
}

// read_property_value returns an expected-like result: an optional string on success, an empty
// optional for an absent key, and an error text for a non-string value; read_property_flag yields
// a value only for a boolean flag, so null, objects and absent names all give nullopt.
TEST(ReadProperty, ValueAndFlag) {
  const JsonMap properties = {{"client", "vscode"}, {"number", 3}};
  EXPECT_EQ(read_property_value(properties, "client").value(), std::optional<std::string>("vscode"));
  EXPECT_EQ(read_property_value(properties, "absent").value(), std::optional<std::string>());
  auto error = read_property_value(properties, "number");
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error(), "invalid type: integer `3`, expected a string");

  World world;
  world.flags["t"] = {true, std::nullopt};
  world.flags["n"] = {nullptr, std::nullopt};
  world.flags["o"] = {JsonMap::object(), std::nullopt};
  EXPECT_EQ(read_property_flag("t", world.sources()), true);
  EXPECT_EQ(read_property_flag("n", world.sources()), std::nullopt);
  EXPECT_EQ(read_property_flag("o", world.sources()), std::nullopt);
  EXPECT_EQ(read_property_flag("absent", world.sources()), std::nullopt);
}

}  // namespace
}  // namespace quorent::global_config
