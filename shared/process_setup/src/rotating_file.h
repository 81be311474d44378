#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "log_format.h"
#include "platform/unwaiting_output.h"

namespace quorent::process_setup {

inline constexpr std::uint64_t kLogFileLimit = 10'240'000;
inline constexpr std::size_t kLogFilesKept = 10;

// Appends entries to "<base>_rCURRENT.<suffix>"; an entry that would take the file
// past the limit first moves it to the next free "<base>_r<nnnnn>.<suffix>" and
// starts a new one, keeping the `keep` highest numbers. Every entry is written
// straight to the file: the process ends with _exit and nothing may sit in a buffer.
class RotatingFileWriter {
 public:
  // Creates the directory (with parents); fails when that fails or it is no directory.
  static tl::expected<std::unique_ptr<RotatingFileWriter>, std::error_code> create(
      LogFileNames names, std::uint64_t limit = kLogFileLimit, std::size_t keep = kLogFilesKept);
  ~RotatingFileWriter();

  void write(std::string_view entry);

 private:
  RotatingFileWriter(LogFileNames names, std::uint64_t limit, std::size_t keep)
      : names_(std::move(names)), limit_(limit), keep_(keep) {}
  bool open_current();
  void report(std::string_view what, const std::filesystem::path& path, int error);
  void rotate();
  void remove_surplus();

  const LogFileNames names_;
  const std::uint64_t limit_;
  const std::size_t keep_;
  std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  // Whether the last attempt failed and was reported.
  bool failing_ = false;
  // Where the reports go, made at the first: every log line waits for this writer's
  // lock, so a report must never wait for a reader of standard error.
  std::optional<platform::UnwaitingOutput> standard_error_;
};

}  // namespace quorent::process_setup
