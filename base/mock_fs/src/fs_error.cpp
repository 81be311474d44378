/*
 * Builds FsError values through named factories, each filling only the fields its kind uses, and
 * renders any error as a one-line diagnostic of the form Name(details). kind_name gives the bare
 * name, and diagnostic adds the details that kind carries: an OS message with its code, a UTF-8
 * offset, or quoted text and paths. Kinds built only from a bare kind print just their name.
 */
#include "mock_fs/fs_error.h"

#include <fmt/format.h>

namespace quorent::mock_fs {
namespace {

// Message first, then the raw value: an error of value 13 renders as "<message> (os error 13)".
std::string render_os_error(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

// Only quotes and backslashes are escaped; other bytes pass through unchanged. For example, say
// "hi" becomes "say \"hi\"".
std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// The switch covers every enumerator, so "Unknown" appears only for a value cast into the enum
// from outside its list.
std::string_view kind_name(FsErrorKind kind) {
  switch (kind) {
    case FsErrorKind::Io: return "Io";
    case FsErrorKind::Utf8: return "Utf8";
    case FsErrorKind::AtomicWrites: return "AtomicWrites";
    case FsErrorKind::Msg: return "Msg";
    case FsErrorKind::UnexpectedExeDir: return "UnexpectedExeDir";
    case FsErrorKind::NoParent: return "NoParent";
    case FsErrorKind::NoConfigDir: return "NoConfigDir";
    case FsErrorKind::NoDataDir: return "NoDataDir";
    case FsErrorKind::NoHomeDir: return "NoHomeDir";
    case FsErrorKind::MockedFileNotPresent: return "MockedFileNotPresent";
    case FsErrorKind::NoMockedModificationTime: return "NoMockedModificationTime";
    case FsErrorKind::AtomicWritesNotAllowed: return "AtomicWritesNotAllowed";
  }
  return "Unknown";
}

FsError FsError::io(std::error_code error) {
  FsError e(FsErrorKind::Io);
  e.os_error_ = error;
  return e;
}

// The whole byte buffer is kept, and valid_up_to is the offset of the first bad byte: 10 bytes
// failing at offset 4 render as "Utf8(invalid utf-8 sequence at byte 4 of 10)".
FsError FsError::utf8(std::vector<std::uint8_t> bytes, std::size_t valid_up_to) {
  FsError e(FsErrorKind::Utf8);
  e.bytes_ = std::move(bytes);
  e.valid_up_to_ = valid_up_to;
  return e;
}

FsError FsError::atomic_writes(AtomicWriteFault fault, std::error_code error) {
  FsError e(FsErrorKind::AtomicWrites);
  e.atomic_fault_ = fault;
  e.os_error_ = error;
  return e;
}

// from_cache in directories.cpp rebuilds cached failures through this, so a cached directory error
// always returns as Msg wrapping the original diagnostic, never as its original kind.
FsError FsError::msg(std::string text) {
  FsError e(FsErrorKind::Msg);
  e.text_ = std::move(text);
  return e;
}

FsError FsError::unexpected_exe_dir(std::string text, std::filesystem::path first, std::filesystem::path second) {
  FsError e(FsErrorKind::UnexpectedExeDir);
  e.text_ = std::move(text);
  e.first_path_ = std::move(first);
  e.second_path_ = std::move(second);
  return e;
}

FsError FsError::mocked_file_not_present(std::filesystem::path path) {
  FsError e(FsErrorKind::MockedFileNotPresent);
  e.first_path_ = std::move(path);
  return e;
}

std::string FsError::diagnostic() const {
  std::string_view name = kind_name(kind_);
  switch (kind_) {
    case FsErrorKind::Io:
      return fmt::format("{}({})", name, render_os_error(os_error_));
    case FsErrorKind::Utf8:
      return fmt::format("{}(invalid utf-8 sequence at byte {} of {})", name, valid_up_to_, bytes_.size());
    case FsErrorKind::AtomicWrites:
      // Any fault other than User prints as Internal.
      return fmt::format("{}({}({}))", name, atomic_fault_ == AtomicWriteFault::User ? "User" : "Internal",
                         render_os_error(os_error_));
    case FsErrorKind::Msg:
      return fmt::format("{}({})", name, quote_text(text_));
    case FsErrorKind::UnexpectedExeDir:
      return fmt::format("{}({}, {}, {})", name, quote_text(text_), quote_text(first_path_.native()),
                         quote_text(second_path_.native()));
    case FsErrorKind::MockedFileNotPresent:
      return fmt::format("{}({})", name, quote_text(first_path_.native()));
    // NoParent, NoConfigDir, NoDataDir and the other bare kinds print only their name, e.g.
    // "NoParent".
    default:
      return std::string(name);
  }
}

}  // namespace quorent::mock_fs
