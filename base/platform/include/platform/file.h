#pragma once

// An owned open file. Closing is explicit where its error matters (after writes);
// the destructor closes silently otherwise.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "platform/file_ops.h"

namespace quorent::platform {

struct OpenOptions {
  bool read = false;
  bool write = false;
  bool truncate = false;
  // Create when missing.
  bool create = false;
  // Create, failing when the entry exists (also when it is a dangling symlink).
  bool create_new = false;
  // Fail instead of following a symlink in the last component.
  bool no_follow = false;
  // Return at once instead of waiting, for example on a FIFO without a peer (the
  // open then fails with no_such_device_or_address when writing).
  bool non_blocking = false;
  // Permission bits of a created file, before the umask.
  unsigned mode = 0666;
};

class File {
 public:
  static tl::expected<File, std::error_code> open(const std::filesystem::path& path, const OpenOptions& options);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Reads from the current position to the end, failing with file_too_large as soon
  // as more than `max_bytes` are found (by the file's length or while reading), so a
  // huge or endless file costs nothing. There is no uncapped read.
  tl::expected<std::vector<std::uint8_t>, std::error_code> read_to_end(std::size_t max_bytes);
  // Shortens or lengthens the file to `length` bytes.
  std::error_code set_length(std::uint64_t length);
  // Writes every byte, repeating writes that a signal interrupted or cut short. A
  // write that takes no byte fails with io_error.
  std::error_code write_all(std::string_view bytes);
  // Flushes data and metadata to the device.
  std::error_code sync();
  tl::expected<std::chrono::system_clock::time_point, std::error_code> modified_time() const;
  // The open file's stamp, wherever its name has gone since it was opened.
  tl::expected<FileStamp, std::error_code> stamp() const;
  bool is_directory() const;
  bool is_regular() const;
  std::error_code close();

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quorent::platform
