#pragma once

// Reading a file that someone else may have placed: a FIFO or a device must not
// block or stream forever, and a huge file must not be loaded whole.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "platform/file_ops.h"

namespace quorent::platform {

// Opens once, without blocking (a FIFO without writer does not hang) and without
// becoming a controlling terminal, and judges what was opened: a target that is
// not a regular file fails with invalid_argument; one that holds more than
// `max_bytes`, by its length or by what the read finds (a file that grows while
// it is read), with file_too_large, after reading at most one byte past the cap.
tl::expected<std::vector<std::uint8_t>, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                                           std::size_t max_bytes);

struct StampedBytes {
  std::vector<std::uint8_t> bytes;
  // Of the very file read, taken through the same open once the read is done.
  FileStamp stamp;
};
// As `read_regular_file`, with the stamp of what was read.
tl::expected<StampedBytes, std::error_code> read_regular_file_stamped(const std::filesystem::path& path,
                                                                      std::size_t max_bytes);

}  // namespace quorent::platform
