/*
 * Checks the feature table and the generation draw: lookups in the embedded feature table across
 * generations, beta rows in a parsed table, the error texts of refused tables, the exact rows and
 * text of the embedded table, and the draw, pick and parse steps that give a new installation its
 * generation. Random draws are made repeatable by passing draw_percent and init_new_generation a
 * RandomSource built by sequence, which returns scripted values in order. The draw expectations
 * treat a draw as the high 64 bits of the 128-bit product of a value and 100, with the value drawn
 * again when the low 64 bits reach a bound.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "global_config/features.h"
#include "global_config/generations.h"

namespace quorent::global_config {
namespace {

GlobalConfig with_generation(std::optional<std::uint64_t> generation) {
  GlobalConfig config;
  config.generation = generation;
  return config;
}

// An Equal row matches only its own generation and an EqualOrGreater row every generation from its
// own up, so telemetry (EqualOrGreater 17) is off at 16 and on from 17, while small-model, listed
// only on Equal rows such as 16, is off at 17. With no generation every name is off, and names
// must match exactly: other case, a trailing space or an empty name find nothing.
TEST(Features, EmbeddedTableLookupsAcrossGenerations) {
  struct Case {
    std::optional<std::uint64_t> generation;
    std::vector<std::string> on;
    std::vector<std::string> off;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}, {"telemetry", "vscode.onboarding", "should_open_welcome_in_hub"}},
      {62,
       {"telemetry", "promoteHub1", "inline_suggestions_mode.vscode", "inline_suggestions_feature_mode",
        "should_open_welcome_in_hub", "should_use_hub_new_design", "is_preview_enabled", "sublime.new-experience",
        "snippet_suggestions_is_enabled_by_generation", "chat_is_enabled_by_generation"},
       {"vscode.onboarding", "small-model", "welcome_features_page"}},
      {61, {"snippet_suggestions_is_enabled_by_generation"}, {"chat_is_enabled_by_generation"}},
      {9999,
       {"newhub", "team_ai", "vscode.left_tree_view", "telemetry", "is_preview_enabled"},
       {"snippet_suggestions_is_enabled_by_generation", "chat_is_enabled_by_generation"}},
      {16, {"small-model"}, {"telemetry"}},
      {17, {"telemetry"}, {"small-model"}},
      {55, {"should_open_welcome_in_hub"}, {}},
      {56, {}, {"should_open_welcome_in_hub"}},
      {62, {}, {"Telemetry", "telemetry ", ""}},
  };
  // Each case checks both lists against one configuration; streaming the name shows which lookup
  // failed.
  for (const Case& c : cases) {
    const GlobalConfig config = with_generation(c.generation);
    for (const std::string& name : c.on) EXPECT_TRUE(is_feature_enabled(config, name)) << name;
    for (const std::string& name : c.off) EXPECT_FALSE(is_feature_enabled(config, name)) << name;
  }
}

// A row whose beta is Yes applies to a configuration with beta_enabled Yes even though its
// generation 1000 does not match 3. Both the text "Yes" and the table form { Yes = {} } give Yes;
// the lowercase "yes" ends up No, so that row never applies here.
TEST(Features, BetaRowsApplyToBetaConfigurationsWhateverTheGeneration) {
  auto table = parse_features_text(R"(
[[features]]
enabled_features = ["beta-only"]
generation = 1000
comparator = "Equal"
beta = "Yes"

[[features]]
enabled_features = ["lower-yes"]
generation = 1000
comparator = "Equal"
beta = "yes"

[[features]]
enabled_features = ["table-form"]
generation = 1000
comparator = "EqualOrGreater"
beta = { Yes = {} }
)");
  ASSERT_TRUE(table) << table.error();
  ASSERT_EQ(table->size(), 3u);
  EXPECT_EQ((*table)[1].beta, BetaEnabled::No);
  EXPECT_EQ((*table)[2].beta, BetaEnabled::Yes);

  // Without beta_enabled the beta-only row stays off, since Equal 1000 does not match generation
  // 3.
  GlobalConfig config = with_generation(3);
  EXPECT_FALSE(is_feature_enabled_in(*table, config, "beta-only"));
  config.beta_enabled = BetaEnabled::Yes;
  EXPECT_TRUE(is_feature_enabled_in(*table, config, "beta-only"));
  EXPECT_TRUE(is_feature_enabled_in(*table, config, "table-form"));
  EXPECT_FALSE(is_feature_enabled_in(*table, config, "lower-yes"));
  // The embedded table has no beta rows.
  EXPECT_FALSE(is_feature_enabled(config, "vscode.onboarding"));
}

// Each refusal must carry the reader's own wording: a missing field, a value out of range for u64,
// an unknown variant listing the two allowed texts, or an invalid type naming the expected enum or
// struct.
TEST(Features, BrokenTablesAreRefusedWithTheReadersWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"features = [ { generation = 1, comparator = \"Equal\" } ]", "missing field `enabled_features`"},
      {"features = [ { enabled_features = [], comparator = \"Equal\" } ]", "missing field `generation`"},
      {"features = [ { enabled_features = [], generation = -1, comparator = \"Equal\" } ]",
       "invalid value: integer `-1`, expected u64"},
      {"features = [ { enabled_features = [], generation = 1, comparator = \"Less\" } ]",
       "unknown variant `Less`, expected `Equal` or `EqualOrGreater`"},
      {"features = [ { enabled_features = [], generation = 1, comparator = \"equal\" } ]",
       "unknown variant `equal`, expected `Equal` or `EqualOrGreater`"},
      // Only the comparator's two texts: the table form that `beta` accepts is refused.
      {"features = [ { enabled_features = [], generation = 1, comparator = { EqualOrGreater = {} } } ]",
       "invalid type: map, expected enum EnabledFeaturesComparator"},
      {"features = [ { enabled_features = [], generation = 1, comparator = 1 } ]",
       "invalid type: integer `1`, expected enum EnabledFeaturesComparator"},
      {"features = [ { enabled_features = [], generation = 1, comparator = \"Equal\", beta = 1 } ]",
       "invalid type: integer `1`, expected enum BetaEnabled"},
      {"features = [ { enabled_features = [], generation = 1, comparator = \"Equal\", beta = {} } ]",
       "invalid type: map, expected enum BetaEnabled"},
      {"features = [ { enabled_features = [], generation = 1, comparator = \"Equal\", beta = { Yes = 1 } } ]",
       "invalid type: map, expected enum BetaEnabled"},
      {"features = [ { enabled_features = [], generation = 1, comparator = \"Equal\", beta = { Yes = {}, No = {} } } ]",
       "invalid type: map, expected enum BetaEnabled"},
      {"features = [ 3 ]", "invalid type: integer `3`, expected struct EnabledFeatures"},
      {"[lints]\nworkspace = true\n", "missing field `features`"},
  };
  // Every case must fail, and its error must match in full, not just in part.
  for (const auto& [text, message] : cases) {
    auto parsed = parse_features_text(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), message) << text;
  }
  // Only the position text of a syntax error is checked, as the rest of that message is not
  // pinned.
  auto syntax = parse_features_text("features = [");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().find("at line 1"), std::string::npos) << syntax.error();
}

// The embedded table row by row, and its text line by line: every row on one
// line with its keys in order, then the commented example and the ignored
// [lints] table.
TEST(Features, EmbeddedTableHoldsExactlyTheShippedRows) {
  // Each expected row holds enabled names, generation, comparator and a default fourth member;
  // order matters, since the 9999 row sits between the two generation 35 rows instead of being
  // sorted.
  constexpr auto E = EnabledFeaturesComparator::Equal;
  constexpr auto G = EnabledFeaturesComparator::EqualOrGreater;
  const std::vector<EnabledFeatures> expected = {
      {{"vscode.onboarding"}, 2, E, {}},
      {{"vscode.onboarding"}, 4, E, {}},
      {{"vscode.onboarding"}, 6, E, {}},
      {{"vscode.onboarding"}, 8, E, {}},
      {{"vscode.onboarding"}, 10, E, {}},
      {{"small-model"}, 11, E, {}},
      {{"small-model"}, 13, E, {}},
      {{"vscode.onboarding"}, 15, E, {}},
      {{"small-model"}, 16, E, {}},
      {{"telemetry"}, 17, G, {}},
      {{"vscode.onboarding"}, 18, E, {}},
      {{"small-model"}, 19, E, {}},
      {{"resumable-download"}, 21, E, {}},
      {{"omit-prefix-suggestions"}, 25, E, {}},
      {{"sublime.new-experience"}, 26, E, {}},
      {{"vscode.onboarding"}, 27, E, {}},
      {{"suggestions-single", "omit-prefix-suggestions"}, 28, E, {}},
      {{"suggestions-two", "omit-prefix-suggestions"}, 29, E, {}},
      {{"suggestions-original", "omit-prefix-suggestions"}, 30, E, {}},
      {{"suggestions-original", "small-model"}, 32, E, {}},
      {{"suggestions-single", "omit-prefix-suggestions", "small-model"}, 33, E, {}},
      {{"sublime.new-experience"}, 35, G, {}},
      {{"newhub", "omit-prefix-suggestions", "sublime.new-experience", "vscode.validator", "suggestions-single",
        "new-welcome-flow", "nac", "team_ai", "vscode.left_tree_view"},
       9999,
       E,
       {}},
      {{"suggestions-two", "small-model"}, 35, E, {}},
      {{"suggestions-two", "small-model"}, 37, E, {}},
      {{"promoteHub1"}, 39, G, {}},
      {{"extra-small-model"}, 42, E, {}},
      {{"inline_suggestions_mode.vscode"}, 49, G, {}},
      {{"inline_suggestions_feature_mode"}, 50, G, {}},
      {{"should_use_hub_new_design"}, 51, E, {}},
      {{"should_use_hub_new_design"}, 54, E, {}},
      {{"should_open_welcome_in_hub"}, 55, E, {}},
      {{"should_open_welcome_in_hub", "should_use_hub_new_design"}, 57, G, {}},
      {{"is_preview_enabled"}, 58, G, {}},
      {{"welcome_features_page"}, 60, E, {}},
      {{"snippet_suggestions_is_enabled_by_generation"}, 61, E, {}},
      {{"snippet_suggestions_is_enabled_by_generation", "chat_is_enabled_by_generation"}, 62, E, {}},
  };
  // The parsed embedded table must equal the expected list row for row; the message numbers rows
  // from 1.
  const auto& table = parse_features();
  ASSERT_EQ(table.size(), expected.size());
  for (std::size_t row = 0; row < expected.size(); ++row) EXPECT_EQ(table[row], expected[row]) << "row " << row + 1;

  // Rebuilds FEATURES_TOML from the expected rows, so any change of spacing, key order, the
  // example comment or the trailing [lints] table fails this test even when the rows would parse
  // the same.
  std::string text = "features = [\n";
  for (const EnabledFeatures& row : expected) {
    std::string names;
    // The first name opens with a bare quote and later ones with a comma, giving for example
    // "suggestions-two", "small-model".
    for (const std::string& name : row.enabled_features) names += (names.empty() ? "\"" : ", \"") + name + "\"";
    text += "    { enabled_features = [" + names + "], generation = " + std::to_string(row.generation) +
            ", comparator = \"" + (row.comparator == E ? "Equal" : "EqualOrGreater") + "\" },\n";
  }
  text +=
      "]\n\n\n# features example\n"
      "# { enabled_features = [\"vscode.onboarding\"], generation = 2, comparator = \"Equal\" },\n"
      "# { enabled_features = [\"telemetry\"], generation = 17, comparator = \"EqualOrGreater\" },\n"
      "\n\n[lints]\nworkspace = true\n";
  EXPECT_EQ(FEATURES_TOML, text);
}

// Hands out the given values in order.
RandomSource sequence(std::deque<std::uint64_t> values) {
  // The queue sits behind a shared_ptr so the lambda can be copied into a RandomSource with every
  // copy consuming the same queue; each call takes the front value, so a case must script as many
  // values as the draw uses.
  auto shared = std::make_shared<std::deque<std::uint64_t>>(std::move(values));
  return [shared] {
    std::uint64_t v = shared->front();
    shared->pop_front();
    return v;
  };
}

// The smallest v whose draw is r: its low half is below 100, so it is accepted.
std::uint64_t value_drawing(std::uint64_t r) {
  // The 128-bit shift keeps r·2^64 from overflowing. Worked: 2^64 leaves 16 over a multiple of
  // 100, so 49·2^64 leaves 84, and v·100 = 49·2^64 + 16, whose high half is 49 and low half 16.
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(r) << 64) / 100 + 1);
}

TEST(Generations, DrawsAreUniformByRejection) {
  // A zero value gives a zero product, accepted with draw 0.
  EXPECT_EQ(draw_percent(sequence({0})), 0u);
  EXPECT_EQ(draw_percent(sequence({value_drawing(49)})), 49u);
  // 99 is the largest possible draw, since the high half of v·100 is below 100 for any 64-bit v.
  EXPECT_EQ(draw_percent(sequence({value_drawing(99)})), 99u);
  // max·100 has a low half of 2^64 − 100: drawn again.
  EXPECT_EQ(draw_percent(sequence({~std::uint64_t{0}, std::uint64_t{1} << 63})), 50u);
  // 2^57·100 is exactly the rejection bound; one less is accepted.
  EXPECT_EQ(draw_percent(sequence({std::uint64_t{1} << 57, value_drawing(7)})), 7u);
  // Here the product sits 100 below the bound with high half 0, so draw 0 comes from this single
  // scripted value.
  EXPECT_EQ(draw_percent(sequence({(std::uint64_t{1} << 57) - 1})), 0u);
}

// pick_generation adds percentages row by row and picks the first row whose running sum is at
// least the draw: for 33, 33 and 34 the sums are 33, 66 and 100, so draw 33 still picks the first
// row and 34 the second.
TEST(Generations, RowsArePickedByRunningSumsWithInclusiveBounds) {
  const std::vector<Generation> thirds = {{1, 33, {}}, {2, 33, {}}, {3, 34, {}}};
  EXPECT_EQ(pick_generation(thirds, 0), 1u);
  EXPECT_EQ(pick_generation(thirds, 33), 1u);
  EXPECT_EQ(pick_generation(thirds, 34), 2u);
  EXPECT_EQ(pick_generation(thirds, 66), 2u);
  EXPECT_EQ(pick_generation(thirds, 67), 3u);
  EXPECT_EQ(pick_generation(thirds, 99), 3u);

  // A zero-percent row still takes draw 0, because 0 does not exceed its running sum of 0.
  EXPECT_EQ(pick_generation({{5, 0, {}}, {6, 100, {}}}, 0), 5u);
  // The sums stop at 50: draw 45 lands on the 8 row by its sum, and draw 90 passes every row and
  // falls back to the row whose third member is true, which is also 8.
  const std::vector<Generation> short_with_default = {{7, 40, {}}, {8, 10, true}};
  EXPECT_EQ(pick_generation(short_with_default, 45), 8u);
  EXPECT_EQ(pick_generation(short_with_default, 90), 8u);
  // With no fallback row, a draw beyond the last running sum picks nothing.
  EXPECT_EQ(pick_generation({{7, 40, {}}}, 90), std::nullopt);
  // A picked row of generation 0 falls back to the default, not to a later row.
  EXPECT_EQ(pick_generation({{0, 50, {}}, {9, 100, {}}, {4, 0, true}}, 10), 4u);
}

// The embedded generations text holds one row, generation 62 at 100 percent, so every scripted
// draw and the default random source all yield 62.
TEST(Generations, EmbeddedTableGivesEveryNewInstallationGeneration62) {
  auto rows = parse_generations_text(GENERATIONS_TOML);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(*rows, (std::vector<Generation>{{62, 100, {}}}));
  for (std::uint64_t v : {value_drawing(0), value_drawing(50), value_drawing(99)}) {
    EXPECT_EQ(init_new_generation(sequence({v})), 62u);
  }
  EXPECT_EQ(init_new_generation(), 62u);
  // A row without a percentage is refused with the reader's missing-field text.
  auto bad = parse_generations_text("generations = [ { generation = 1 } ]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "missing field `percentage`");
}

}  // namespace
}  // namespace quorent::global_config
