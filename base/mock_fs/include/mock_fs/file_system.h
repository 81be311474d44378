#pragma once

// The file-system interface through which the product's shared files are read and
// written. Components take a `FileSystem` so that a process can replace the
// executable path and the configuration directory without touching them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "mock_fs/fs_error.h"
#include "platform/file_lock.h"
#include "platform/file_ops.h"

namespace quorent::mock_fs {

using Bytes = std::vector<std::uint8_t>;
using FileTime = std::chrono::system_clock::time_point;
template <typename T>
using FsResult = tl::expected<T, FsError>;

// The shared files are small records (a configuration is a few kilobytes): a
// whole-file read refuses anything larger, before holding it in memory.
inline constexpr std::size_t kMaxReadFileBytes = 1u << 20;

// What a conditional replacement did.
enum class ReplaceOutcome {
  Replaced,
  // The target no longer held the expected bytes (or another process still held
  // it open for writing), or another process saved in place into the new file
  // while it stood at the path: the other process's save is left as it is.
  Changed,
  // The target was gone; nothing was written.
  Removed,
  // Another conditional replacement in the same folder kept its turn past
  // `kReplaceTurnWait`; nothing was written.
  Busy,
  // The folder's turn could not be taken, for a reason of this attempt's own
  // (descriptors or memory used up, an I/O error: `ReplaceResult::turn_error`);
  // nothing was written.
  NoTurn,
};

// A conditional replacement's outcome, with the folder lock's error for `NoTurn`, so
// that whoever reports the skipped write can say why.
struct ReplaceResult {
  ReplaceOutcome outcome;
  std::error_code turn_error;
};

// Which file stood at a path and how: a save by rename brings another file, a save
// in place moves the file's change time.
using FileStamp = platform::FileStamp;

// A file's text with the stamp of the very file it was read from.
struct StampedText {
  std::string text;
  // Taken through the same open once the text was read. Absent when the file's
  // change time is not at least the coarsest step a file system may cut it to
  // (`platform::coarsest_time_step_ns`) before the clock that file times come from
  // as the read began: a further change, cut to that step, could then keep the
  // same stamp (within the clock's tick, or within the same second where the file
  // system keeps whole seconds).
  std::optional<FileStamp> stamp;
};

// How long a conditional replacement waits for its turn in the folder. A turn
// normally lasts a few file operations; this bounds what a stuck holder (a
// stopped process, a hung file system) costs the waiter.
inline constexpr std::chrono::milliseconds kReplaceTurnWait{2000};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual FsResult<std::filesystem::path> executable_path() const = 0;
  // Replaces an existing target.
  virtual FsResult<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to) const = 0;
  // Never replaces an existing target; fails across file systems.
  virtual FsResult<void> move_file(const std::filesystem::path& from, const std::filesystem::path& to) const = 0;
  // Makes a new empty file; an existing one is an error.
  virtual tl::expected<void, std::error_code> create_file(const std::filesystem::path& path) const = 0;
  // Reads what one open found: a regular file of at most `kMaxReadFileBytes`
  // (Io with invalid_argument for a FIFO, a device or a directory, which are
  // never waited on; Io with file_too_large above the cap).
  virtual FsResult<Bytes> read_file(const std::filesystem::path& path) const = 0;
  // Plain (`atomic` false): rewrites an existing file in place and never creates one.
  // Atomic: readers see the old or the new content, never a mix; replaces the target.
  virtual FsResult<void> write_file(const std::filesystem::path& path, std::string_view bytes, bool atomic) const = 0;
  // Atomic, and fails (`AtomicWrites`/`Internal`) when the target exists, even
  // when another process creates it at the same moment.
  virtual FsResult<void> write_atomically_no_overwrite(const std::filesystem::path& path,
                                                       std::string_view bytes) const = 0;
  // Atomic and replacing, but only while the target holds exactly `expected`: a
  // save by another process that is complete before the replacement is never
  // lost, nor one written in place into the replacing file while it stood at the
  // path. Never creates the target. Conditional replacements in one folder, by
  // any number of processes, take turns (an advisory lock on the folder itself,
  // which adds nothing to it); plain saves do not wait. Where the folder can be
  // locked by no process at all (`platform::is_lock_unavailable`: some network
  // file systems), each goes ahead as if alone.
  virtual FsResult<ReplaceResult> replace_if_unchanged(const std::filesystem::path& path, std::string_view bytes,
                                                       std::string_view expected) const = 0;
  // Fails on a directory.
  virtual FsResult<FileTime> modified_time(const std::filesystem::path& path) const = 0;
  virtual FsResult<std::filesystem::path> config_dir() const = 0;
  virtual FsResult<std::filesystem::path> data_dir() const = 0;
  virtual std::string_view product_dir_name() const = 0;
  virtual FsResult<void> remove_file(const std::filesystem::path& path) const = 0;
  // A missing file, or a missing directory on its path, is success.
  virtual FsResult<void> remove_file_if_exists(const std::filesystem::path& path) const = 0;
  // As `read_file`; `Utf8` when the content is not valid UTF-8; no byte-order
  // mark handling.
  virtual FsResult<std::string> read_file_to_string(const std::filesystem::path& path) const = 0;
  // As `read_file_to_string`, with the stamp of the file read.
  virtual FsResult<StampedText> read_file_to_string_stamped(const std::filesystem::path& path) const = 0;
  // The stamp of what the path leads to now, through links as a read follows them.
  virtual FsResult<FileStamp> file_stamp(const std::filesystem::path& path) const = 0;
  virtual std::unique_ptr<FileSystem> with_exe_path(const std::filesystem::path& path) const = 0;
  virtual FsResult<void> create_dir_all(const std::filesystem::path& path) const = 0;
};

// The real file system. Stateless: any value serves the whole process.
class RealFileSystem : public FileSystem {
 public:
  FsResult<std::filesystem::path> executable_path() const override;
  FsResult<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to) const final;
  FsResult<void> move_file(const std::filesystem::path& from, const std::filesystem::path& to) const final;
  tl::expected<void, std::error_code> create_file(const std::filesystem::path& path) const final;
  FsResult<Bytes> read_file(const std::filesystem::path& path) const final;
  FsResult<void> write_file(const std::filesystem::path& path, std::string_view bytes, bool atomic) const final;
  FsResult<void> write_atomically_no_overwrite(const std::filesystem::path& path,
                                               std::string_view bytes) const final;
  // Not final: tests step in just before the replacement to act as a peer.
  FsResult<ReplaceResult> replace_if_unchanged(const std::filesystem::path& path, std::string_view bytes,
                                               std::string_view expected) const override;
  FsResult<FileTime> modified_time(const std::filesystem::path& path) const final;
  FsResult<std::filesystem::path> config_dir() const override;
  FsResult<std::filesystem::path> data_dir() const final;
  std::string_view product_dir_name() const final;
  FsResult<void> remove_file(const std::filesystem::path& path) const final;
  FsResult<void> remove_file_if_exists(const std::filesystem::path& path) const final;
  FsResult<std::string> read_file_to_string(const std::filesystem::path& path) const final;
  FsResult<StampedText> read_file_to_string_stamped(const std::filesystem::path& path) const final;
  FsResult<FileStamp> file_stamp(const std::filesystem::path& path) const final;
  std::unique_ptr<FileSystem> with_exe_path(const std::filesystem::path& path) const override;
  FsResult<void> create_dir_all(const std::filesystem::path& path) const final;

 protected:
  // Takes the turn of conditional replacements in `folder`, a path that leads to
  // the very folder the write holds open, waiting at most `wait` while another
  // process has it. Tests step in here to make the lock fail, or to act on the
  // folders just before the turn.
  virtual tl::expected<platform::DirectoryLock, std::error_code> take_replace_turn(
      const std::filesystem::path& folder, std::chrono::milliseconds wait) const;
  // A stamp as the file system keeps its times; the system gives them so already.
  // Tests step in here to cut them to whole seconds, as some file systems do.
  virtual FileStamp with_kept_times(const FileStamp& stamp) const { return stamp; }
};

// The real file system with the executable path and the configuration directory
// replaced where given. The installation root still follows the running executable.
class OverridableFileSystem final : public RealFileSystem {
 public:
  OverridableFileSystem(std::optional<std::filesystem::path> exe_path, std::optional<std::filesystem::path> config_dir)
      : exe_path_(std::move(exe_path)), config_dir_(std::move(config_dir)) {}

  FsResult<std::filesystem::path> executable_path() const override;
  FsResult<std::filesystem::path> config_dir() const override;
  // Keeps this object's configuration directory.
  std::unique_ptr<FileSystem> with_exe_path(const std::filesystem::path& path) const override;

 private:
  std::optional<std::filesystem::path> exe_path_;
  std::optional<std::filesystem::path> config_dir_;
};

}  // namespace quorent::mock_fs
