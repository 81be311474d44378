#include "platform/bounded_read.h"

#include "platform/file.h"

namespace quorent::platform {
namespace {

// The checks and the read work on the one descriptor that was opened, so a path
// swapped for a FIFO or a device between a check and the read cannot slip through.
tl::expected<File, std::error_code> open_regular(const std::filesystem::path& path) {
  auto file = File::open(path, {.read = true, .non_blocking = true});
  if (!file) return tl::unexpected(file.error());
  if (!file->is_regular()) return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  return file;
}

}  // namespace

tl::expected<std::vector<std::uint8_t>, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                                           std::size_t max_bytes) {
  auto file = open_regular(path);
  if (!file) return tl::unexpected(file.error());
  return file->read_to_end(max_bytes);
}

tl::expected<StampedBytes, std::error_code> read_regular_file_stamped(const std::filesystem::path& path,
                                                                      std::size_t max_bytes) {
  auto file = open_regular(path);
  if (!file) return tl::unexpected(file.error());
  auto bytes = file->read_to_end(max_bytes);
  if (!bytes) return tl::unexpected(bytes.error());
  auto stamp = file->stamp();
  if (!stamp) return tl::unexpected(stamp.error());
  return StampedBytes{std::move(*bytes), *stamp};
}

}  // namespace quorent::platform
