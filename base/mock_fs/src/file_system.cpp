#include "mock_fs/file_system.h"

#include "atomic_write.h"
#include "mock_fs/directories.h"
#include "platform/bounded_read.h"
#include "platform/file.h"
#include "platform/file_ops.h"
#include "json/utf8.h"

namespace quorent::mock_fs {
namespace fs = std::filesystem;
namespace {

FsResult<void> io_result(std::error_code error) {
  if (error) return tl::unexpected(FsError::io(error));
  return {};
}

// The bytes as text: `Utf8` when they are not valid UTF-8.
FsResult<std::string> utf8_text(Bytes bytes) {
  std::string text(bytes.begin(), bytes.end());
  if (auto invalid = json::first_invalid_utf8(text)) return tl::unexpected(FsError::utf8(std::move(bytes), *invalid));
  return text;
}

FsResult<void> write_in_place(const fs::path& path, std::string_view bytes) {
  auto file = platform::File::open(path, {.write = true, .truncate = true});
  if (!file) return tl::unexpected(FsError::io(file.error()));
  constexpr std::size_t kChunk = 8192;
  for (std::size_t offset = 0; offset < bytes.size(); offset += kChunk) {
    if (std::error_code error = file->write_all(bytes.substr(offset, kChunk))) return io_result(error);
  }
  if (std::error_code error = file->sync()) return io_result(error);
  return io_result(file->close());
}

}  // namespace

FsResult<fs::path> RealFileSystem::executable_path() const {
  auto path = platform::executable_path();
  if (!path) return tl::unexpected(FsError::io(path.error()));
  return *path;
}

FsResult<void> RealFileSystem::copy_file(const fs::path& from, const fs::path& to) const {
  return io_result(platform::copy_file(from, to));
}

FsResult<void> RealFileSystem::move_file(const fs::path& from, const fs::path& to) const {
  return io_result(platform::move_file(from, to, platform::MoveMode::NoReplace));
}

tl::expected<void, std::error_code> RealFileSystem::create_file(const fs::path& path) const {
  auto file = platform::File::open(path, {.write = true, .create_new = true});
  if (!file) return tl::unexpected(file.error());
  return {};
}

FsResult<Bytes> RealFileSystem::read_file(const fs::path& path) const {
  auto bytes = platform::read_regular_file(path, kMaxReadFileBytes);
  if (!bytes) return tl::unexpected(FsError::io(bytes.error()));
  return std::move(*bytes);
}

FsResult<void> RealFileSystem::write_file(const fs::path& path, std::string_view bytes, bool atomic) const {
  if (!atomic) return write_in_place(path, bytes);
  return detail::write_atomically(path, bytes, platform::MoveMode::Replace);
}

FsResult<void> RealFileSystem::write_atomically_no_overwrite(const fs::path& path, std::string_view bytes) const {
  return detail::write_atomically(path, bytes, platform::MoveMode::NoReplace);
}

FsResult<ReplaceResult> RealFileSystem::replace_if_unchanged(const fs::path& path, std::string_view bytes,
                                                             std::string_view expected) const {
  return detail::replace_if_unchanged(path, bytes, expected, [this](const fs::path& folder, auto wait) {
    return take_replace_turn(folder, wait);
  });
}

tl::expected<platform::DirectoryLock, std::error_code> RealFileSystem::take_replace_turn(
    const fs::path& folder, std::chrono::milliseconds wait) const {
  return platform::DirectoryLock::take(folder, wait);
}

FsResult<FileTime> RealFileSystem::modified_time(const fs::path& path) const {
  auto file = platform::File::open(path, {.read = true});
  if (!file) return tl::unexpected(FsError::io(file.error()));
  // Only files have a modification time here; a directory is refused as it would be
  // by an open for reading on other systems.
  if (file->is_directory()) return tl::unexpected(FsError::io(std::make_error_code(std::errc::is_a_directory)));
  auto time = file->modified_time();
  if (!time) return tl::unexpected(FsError::io(time.error()));
  return *time;
}

FsResult<fs::path> RealFileSystem::config_dir() const { return mock_fs::config_dir(); }

FsResult<fs::path> RealFileSystem::data_dir() const { return mock_fs::data_dir(); }

std::string_view RealFileSystem::product_dir_name() const { return kProductDirName; }

FsResult<void> RealFileSystem::remove_file(const fs::path& path) const {
  return io_result(platform::remove_file(path));
}

FsResult<void> RealFileSystem::remove_file_if_exists(const fs::path& path) const {
  std::error_code error = platform::remove_file(path);
  if (platform::is_not_found(error)) return {};
  return io_result(error);
}

FsResult<std::string> RealFileSystem::read_file_to_string(const fs::path& path) const {
  auto bytes = read_file(path);
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  return utf8_text(std::move(*bytes));
}

FsResult<StampedText> RealFileSystem::read_file_to_string_stamped(const fs::path& path) const {
  // The clock is read before the open: a change after this reading gets a time no
  // earlier than the reading cut to the file system's step, so later than any time
  // at least a step before the reading. The step cannot be asked for (a network
  // export keeps its server's), but a time cut to a step is a multiple of it, so the
  // file's own change time bounds it: a nanosecond on a fine file system, where a
  // file changed before the reading keeps its stamp; two seconds for a whole second,
  // where a file changed just before the read gets none and is read again as the
  // watch begins.
  const std::int64_t tick = platform::file_clock_ns();
  auto read = platform::read_regular_file_stamped(path, kMaxReadFileBytes);
  if (!read) return tl::unexpected(FsError::io(read.error()));
  auto text = utf8_text(std::move(read->bytes));
  if (!text) return tl::unexpected(std::move(text.error()));
  StampedText stamped{std::move(*text), std::nullopt};
  const FileStamp stamp = with_kept_times(read->stamp);
  // Subtracted from the clock, never added to a time that the file system gave.
  if (stamp.changed_ns <= tick - platform::coarsest_time_step_ns(stamp.changed_ns)) stamped.stamp = stamp;
  return stamped;
}

FsResult<FileStamp> RealFileSystem::file_stamp(const fs::path& path) const {
  auto stamp = platform::file_stamp(path);
  if (!stamp) return tl::unexpected(FsError::io(stamp.error()));
  return with_kept_times(*stamp);
}

std::unique_ptr<FileSystem> RealFileSystem::with_exe_path(const fs::path& path) const {
  return std::make_unique<OverridableFileSystem>(path, std::nullopt);
}

FsResult<void> RealFileSystem::create_dir_all(const fs::path& path) const {
  std::error_code error;
  fs::create_directories(path, error);
  return io_result(error);
}

FsResult<fs::path> OverridableFileSystem::executable_path() const {
  if (exe_path_) return *exe_path_;
  return RealFileSystem::executable_path();
}

FsResult<fs::path> OverridableFileSystem::config_dir() const {
  if (config_dir_) return *config_dir_;
  return RealFileSystem::config_dir();
}

std::unique_ptr<FileSystem> OverridableFileSystem::with_exe_path(const fs::path& path) const {
  return std::make_unique<OverridableFileSystem>(path, config_dir_);
}

}  // namespace quorent::mock_fs
