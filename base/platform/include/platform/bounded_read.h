#pragma once

// Reading a small file that someone else may have placed: never blocks on a FIFO or
// a device, refuses anything but a regular file, and stops at a size limit.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

namespace quorent::platform {

// The whole content of the regular file at `path` (symlinks followed). Not a
// regular file: EINVAL; larger than `max_bytes`: EFBIG; otherwise the error of the
// open or the read (ENOENT for a missing file).
tl::expected<std::vector<std::uint8_t>, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                                          std::size_t max_bytes);

}  // namespace quorent::platform
