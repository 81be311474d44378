#pragma once

#include <cstddef>
#include <string_view>

namespace quorent::quorent_http_api::detail {

// PEM text of the public roots frozen into the program when it was configured.
extern const std::string_view kBuiltinRootsPem[];
extern const std::size_t kBuiltinRootCount;

}  // namespace quorent::quorent_http_api::detail
