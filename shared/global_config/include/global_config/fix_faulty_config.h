#pragma once

// Diagnosis of a configuration text that does not read as a record: mends a
// copy in memory by a few fixed rules (a trailing comma, a missing comma, a
// member of the wrong kind) until it reads, no rule applies, or the budget of
// passes is spent. The file itself is never touched.

#include <string_view>

#include <tl/expected.hpp>

#include "global_config/global_config.h"

namespace quorent::global_config {

tl::expected<GlobalConfig, JsonReadError> fix_faulty_config(std::string_view text, int budget);

}  // namespace quorent::global_config
