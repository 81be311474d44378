#pragma once

// Features switched on per installation by the embedded feature table: a row
// names features and the rollout generations (and, optionally, beta users) it
// applies to.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "global_config/config_members.h"
#include "global_config/global_config.h"

namespace quorent::global_config {

enum class EnabledFeaturesComparator { Equal, EqualOrGreater };

struct EnabledFeatures {
  std::vector<std::string> enabled_features;
  std::uint64_t generation = 0;
  EnabledFeaturesComparator comparator = EnabledFeaturesComparator::Equal;
  std::optional<BetaEnabled> beta;
  friend bool operator==(const EnabledFeatures&, const EnabledFeatures&) = default;
};

extern const std::string_view FEATURES_TOML;

// Reads a feature table; the error is the reader's description.
tl::expected<std::vector<EnabledFeatures>, std::string> parse_features_text(std::string_view text);

// The embedded table, parsed by the first call of the process (a broken table is
// a fatal stop "parsing features: ...").
const std::vector<EnabledFeatures>& parse_features();

// Whether `name` is on for `config` under `table`: a row applies by its beta
// mark for a beta configuration, else by comparing its generation with the
// configuration's (absent counts as 0).
bool is_feature_enabled_in(const std::vector<EnabledFeatures>& table, const GlobalConfig& config,
                           std::string_view name);

// The same with the embedded table.
bool is_feature_enabled(const GlobalConfig& config, std::string_view name);

}  // namespace quorent::global_config
