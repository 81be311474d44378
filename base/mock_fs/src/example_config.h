#pragma once

#include <string_view>

namespace quorent::mock_fs::detail {

// The content of "QuorentExample.toml".
std::string_view example_config_text();

}  // namespace quorent::mock_fs::detail
