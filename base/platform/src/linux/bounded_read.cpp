#include "platform/bounded_read.h"

#include "platform/file.h"

namespace quorent::platform {

tl::expected<std::vector<std::uint8_t>, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                                           std::size_t max_bytes) {
  // The checks and the read work on the one descriptor that was opened, so a path
  // swapped for a FIFO or a device between a check and the read cannot slip through.
  auto file = File::open(path, {.read = true, .non_blocking = true});
  if (!file) return tl::unexpected(file.error());
  if (!file->is_regular()) return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  return file->read_to_end(max_bytes);
}

}  // namespace quorent::platform
