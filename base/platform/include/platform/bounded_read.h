#pragma once

// Reading a file that someone else may have placed: a FIFO or a device must not
// block or stream forever, and a huge file must not be loaded whole.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

namespace quorent::platform {

// Opens without blocking (a FIFO without writer does not hang) and without
// becoming a controlling terminal. A target that is not a regular file fails
// with invalid_argument; one above `max_bytes` with file_too_large.
tl::expected<std::vector<std::uint8_t>, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                                           std::size_t max_bytes);

// The same checks without reading: success when `path` is a regular file of at
// most `max_bytes`; the open's error otherwise (no_such_file_or_directory when
// it is missing).
std::error_code check_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace quorent::platform
