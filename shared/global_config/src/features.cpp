/*
 * Parses the built-in feature table from TOML and answers whether a named feature is on for a
 * configuration. parse_features_text turns the text into rows, each read by read_row, which uses
 * read_comparator and read_beta for its enumerations. parse_features parses FEATURES_TOML once and
 * keeps the result for the process. is_feature_enabled_in scans the rows against the
 * configuration's generation and beta setting. A malformed row fails the whole parse, and a
 * failure of the built-in text goes to fatal_stop_composed.
 */
#include "global_config/features.h"

#include <string>
#include <utility>

#include "application/fatal_stop.h"
#include "toml_rows.h"

namespace quorent::global_config {

// Each row enables its features for a generation: Equal matches that generation only, and
// EqualOrGreater matches it and every later one. Rows are independent, so one generation can match
// several. At 50, the EqualOrGreater rows for 17, 35, 39, 49 and 50 all apply and no Equal row
// does. Generation 35 appears in two rows with different comparators. parse_features_text reads
// only the features array, so the trailing comments and lints table are not consulted.
const std::string_view FEATURES_TOML = R"(features = [
    { enabled_features = ["vscode.onboarding"], generation = 2, comparator = "Equal" },
    { enabled_features = ["vscode.onboarding"], generation = 4, comparator = "Equal" },
    { enabled_features = ["vscode.onboarding"], generation = 6, comparator = "Equal" },
    { enabled_features = ["vscode.onboarding"], generation = 8, comparator = "Equal" },
    { enabled_features = ["vscode.onboarding"], generation = 10, comparator = "Equal" },
    { enabled_features = ["small-model"], generation = 11, comparator = "Equal" },
    { enabled_features = ["small-model"], generation = 13, comparator = "Equal" },
    { enabled_features = ["vscode.onboarding"], generation = 15, comparator = "Equal" },
    { enabled_features = ["small-model"], generation = 16, comparator = "Equal" },
    { enabled_features = ["telemetry"], generation = 17, comparator = "EqualOrGreater" },
    { enabled_features = ["vscode.onboarding"], generation = 18, comparator = "Equal" },
    { enabled_features = ["small-model"], generation = 19, comparator = "Equal" },
    { enabled_features = ["resumable-download"], generation = 21, comparator = "Equal" },
    { enabled_features = ["omit-prefix-suggestions"], generation = 25, comparator = "Equal" },
    { enabled_features = ["sublime.new-experience"], generation = 26, comparator = "Equal" },
    { enabled_features = ["vscode.onboarding"], generation = 27, comparator = "Equal" },
    { enabled_features = ["suggestions-single", "omit-prefix-suggestions"], generation = 28, comparator = "Equal" },
    { enabled_features = ["suggestions-two", "omit-prefix-suggestions"], generation = 29, comparator = "Equal" },
    { enabled_features = ["suggestions-original", "omit-prefix-suggestions"], generation = 30, comparator = "Equal" },
    { enabled_features = ["suggestions-original", "small-model"], generation = 32, comparator = "Equal" },
    { enabled_features = ["suggestions-single", "omit-prefix-suggestions", "small-model"], generation = 33, comparator = "Equal" },
    { enabled_features = ["sublime.new-experience"], generation = 35, comparator = "EqualOrGreater" },
    { enabled_features = ["newhub", "omit-prefix-suggestions", "sublime.new-experience", "vscode.validator", "suggestions-single", "new-welcome-flow", "nac", "team_ai", "vscode.left_tree_view"], generation = 9999, comparator = "Equal" },
    { enabled_features = ["suggestions-two", "small-model"], generation = 35, comparator = "Equal" },
    { enabled_features = ["suggestions-two", "small-model"], generation = 37, comparator = "Equal" },
    { enabled_features = ["promoteHub1"], generation = 39, comparator = "EqualOrGreater" },
    { enabled_features = ["extra-small-model"], generation = 42, comparator = "Equal" },
    { enabled_features = ["inline_suggestions_mode.vscode"], generation = 49, comparator = "EqualOrGreater" },
    { enabled_features = ["inline_suggestions_feature_mode"], generation = 50, comparator = "EqualOrGreater" },
    { enabled_features = ["should_use_hub_new_design"], generation = 51, comparator = "Equal" },
    { enabled_features = ["should_use_hub_new_design"], generation = 54, comparator = "Equal" },
    { enabled_features = ["should_open_welcome_in_hub"], generation = 55, comparator = "Equal" },
    { enabled_features = ["should_open_welcome_in_hub", "should_use_hub_new_design"], generation = 57, comparator = "EqualOrGreater" },
    { enabled_features = ["is_preview_enabled"], generation = 58, comparator = "EqualOrGreater" },
    { enabled_features = ["welcome_features_page"], generation = 60, comparator = "Equal" },
    { enabled_features = ["snippet_suggestions_is_enabled_by_generation"], generation = 61, comparator = "Equal" },
    { enabled_features = ["snippet_suggestions_is_enabled_by_generation", "chat_is_enabled_by_generation"], generation = 62, comparator = "Equal" },
]


# features example
# { enabled_features = ["vscode.onboarding"], generation = 2, comparator = "Equal" },
# { enabled_features = ["telemetry"], generation = 17, comparator = "EqualOrGreater" },


[lints]
workspace = true
)";

namespace {

using toml_rows::invalid_type;

// "Yes" reads as Yes and every other name as No; an enumeration may also be a
// table with one key whose value is an empty table.
tl::expected<BetaEnabled, std::string> read_beta(const toml::node& node) {
  // Any name other than Yes, unknown ones included, reads as No rather than failing.
  auto by_name = [](std::string_view name) { return name == "Yes" ? BetaEnabled::Yes : BetaEnabled::No; };
  // value_exact accepts only a string node, so numbers and booleans are not coerced and end at the
  // error at the bottom.
  if (auto text = node.value_exact<std::string>()) return by_name(*text);
  if (const toml::table* table = node.as_table()) {
    // The table form is a single key naming the variant, such as { Yes = {} }; any other table
    // shape is rejected below.
    if (table->size() == 1) {
      // The iterator owns the pair it hands out: keep it alive while reading.
      auto only = table->begin();
      const toml::table* inner = only->second.as_table();
      if (inner != nullptr && inner->empty()) return by_name(only->first.str());
    }
    return tl::unexpected(std::string("invalid type: map, expected enum BetaEnabled"));
  }
  return tl::unexpected(invalid_type(node, "enum BetaEnabled"));
}

// Unlike `beta`, the comparator is read strictly: only its two names, as texts.
tl::expected<EnabledFeaturesComparator, std::string> read_comparator(const toml::node& node) {
  // Exact spelling is required; any other name, or a non-string node, is an error.
  std::optional<std::string> name = node.value_exact<std::string>();
  if (!name) return tl::unexpected(invalid_type(node, "enum EnabledFeaturesComparator"));
  if (*name == "Equal") return EnabledFeaturesComparator::Equal;
  if (*name == "EqualOrGreater") return EnabledFeaturesComparator::EqualOrGreater;
  return tl::unexpected(fmt::format("unknown variant `{}`, expected `Equal` or `EqualOrGreater`", *name));
}

// Fields are checked in the order enabled_features, generation, comparator, beta, and the first
// failure becomes the row's error. Keys other than these are not looked at.
tl::expected<EnabledFeatures, std::string> read_row(const toml::node& node) {
  const toml::table* row = node.as_table();
  if (row == nullptr) return tl::unexpected(invalid_type(node, "struct EnabledFeatures"));
  EnabledFeatures out;

  const toml::node* names = row->get("enabled_features");
  if (names == nullptr) return tl::unexpected(std::string("missing field `enabled_features`"));
  const toml::array* list = names->as_array();
  if (list == nullptr) return tl::unexpected(invalid_type(*names, "a sequence"));
  // One non-string element fails the whole row; an empty array gives a row that enables nothing.
  for (const toml::node& element : *list) {
    auto text = element.value_exact<std::string>();
    if (!text) return tl::unexpected(invalid_type(element, "a string"));
    out.enabled_features.push_back(std::move(*text));
  }

  auto generation = toml_rows::required_u64(*row, "generation");
  if (!generation) return tl::unexpected(generation.error());
  out.generation = *generation;

  const toml::node* comparator = row->get("comparator");
  if (comparator == nullptr) return tl::unexpected(std::string("missing field `comparator`"));
  auto compared = read_comparator(*comparator);
  if (!compared) return tl::unexpected(compared.error());
  out.comparator = *compared;

  // beta is optional: when the key is absent, the row keeps the default its EnabledFeatures gives
  // it.
  if (const toml::node* beta = row->get("beta")) {
    auto read = read_beta(*beta);
    if (!read) return tl::unexpected(read.error());
    out.beta = *read;
  }
  return out;
}

}  // namespace

// Rows keep their text order; the first bad row aborts with its error, so no partial table is
// returned.
tl::expected<std::vector<EnabledFeatures>, std::string> parse_features_text(std::string_view text) {
  auto root = toml_rows::parse_document(text);
  if (!root) return tl::unexpected(root.error());
  auto rows = toml_rows::root_array(*root, "features");
  if (!rows) return tl::unexpected(rows.error());
  std::vector<EnabledFeatures> table;
  for (const toml::node& node : **rows) {
    auto row = read_row(node);
    if (!row) return tl::unexpected(row.error());
    table.push_back(std::move(*row));
  }
  return table;
}

const std::vector<EnabledFeatures>& parse_features() {
  // Initialised once, under the language's thread-safe rule for function statics, and never
  // deleted, so callers can hold the reference for the life of the process. A failed parse goes to
  // fatal_stop_composed with the error prefixed.
  static const auto* table = [] {
    auto parsed = parse_features_text(FEATURES_TOML);
    if (!parsed) application::fatal_stop_composed("parsing features: " + parsed.error());
    return new std::vector<EnabledFeatures>(std::move(*parsed));
  }();
  return *table;
}

bool is_feature_enabled_in(const std::vector<EnabledFeatures>& table, const GlobalConfig& config,
                           std::string_view name) {
  // A configuration without a generation counts as 0. The lowest generation in the built-in table
  // is 2, so no generation rule there applies to it.
  const std::uint64_t generation = config.generation.value_or(0);
  const bool beta = config.beta_enabled == BetaEnabled::Yes;
  for (const EnabledFeatures& row : table) {
    // A row applies through beta only when both the configuration and the row say Yes; otherwise
    // its comparator decides. For example, generation 62 asking for chat_is_enabled_by_generation
    // matches the Equal row for 62, while generation 63 matches no row naming it.
    const bool applies = (beta && row.beta == BetaEnabled::Yes) ||
                         (row.comparator == EnabledFeaturesComparator::Equal && generation == row.generation) ||
                         (row.comparator == EnabledFeaturesComparator::EqualOrGreater && generation >= row.generation);
    if (!applies) continue;
    // A feature is on if any applying row lists it; row order does not change the answer.
    for (const std::string& feature : row.enabled_features) {
      if (feature == name) return true;
    }
  }
  return false;
}

bool is_feature_enabled(const GlobalConfig& config, std::string_view name) {
  return is_feature_enabled_in(parse_features(), config, name);
}

}  // namespace quorent::global_config
