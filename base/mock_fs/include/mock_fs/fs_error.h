#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorent::mock_fs {

enum class FsErrorKind : std::uint8_t {
  Io,
  Utf8,
  AtomicWrites,
  Msg,
  UnexpectedExeDir,
  NoParent,
  NoConfigDir,
  NoDataDir,
  NoHomeDir,
  MockedFileNotPresent,
  NoMockedModificationTime,
  AtomicWritesNotAllowed,
};

// The kind's name, as diagnostic renderings show it ("Io", "NoConfigDir", ...).
std::string_view kind_name(FsErrorKind kind);

// Which side of an atomic write failed: the machinery around the caller's bytes,
// or the writing of the bytes themselves.
enum class AtomicWriteFault : std::uint8_t { Internal, User };

// The error of every directory and file-system operation. It has no message text of
// its own: `diagnostic()` names the kind with its payload, for logs and for the
// cached failure of a directory computation.
class FsError {
 public:
  explicit FsError(FsErrorKind kind) : kind_(kind) {}

  static FsError io(std::error_code error);
  // `bytes` is what was read; `valid_up_to` the offset of the first invalid sequence.
  static FsError utf8(std::vector<std::uint8_t> bytes, std::size_t valid_up_to);
  static FsError atomic_writes(AtomicWriteFault fault, std::error_code error);
  static FsError msg(std::string text);
  static FsError unexpected_exe_dir(std::string text, std::filesystem::path first, std::filesystem::path second);
  static FsError mocked_file_not_present(std::filesystem::path path);

  FsErrorKind kind() const { return kind_; }
  // The operating-system error of `Io` and `AtomicWrites`.
  const std::error_code& os_error() const { return os_error_; }
  AtomicWriteFault atomic_fault() const { return atomic_fault_; }
  // The text of `Msg` and `UnexpectedExeDir`.
  const std::string& text() const { return text_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::size_t valid_up_to() const { return valid_up_to_; }
  const std::filesystem::path& first_path() const { return first_path_; }
  const std::filesystem::path& second_path() const { return second_path_; }

  // For example `Io(No such file or directory (os error 2))`, `NoConfigDir`. The
  // bytes of a `Utf8` failure are left out: they may be a credential file.
  std::string diagnostic() const;

 private:
  FsErrorKind kind_;
  std::error_code os_error_;
  AtomicWriteFault atomic_fault_ = AtomicWriteFault::Internal;
  std::string text_;
  std::vector<std::uint8_t> bytes_;
  std::size_t valid_up_to_ = 0;
  std::filesystem::path first_path_;
  std::filesystem::path second_path_;
};

}  // namespace quorent::mock_fs
