#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

#include "platform/file_lock.h"

namespace quorent::locking {

enum class ErrorKind {
  // Someone else holds the lock: the one outcome that means "already running".
  AlreadyLocked,
  OpenFailed,
  LockFailed,
  UnlockFailed,
};

std::string_view error_kind_text(ErrorKind kind);

struct Error {
  ErrorKind kind;
  // The operating system's error behind the kind.
  std::error_code cause;

  // The kind's text, the system's text of the cause and its code.
  std::string text() const;
};

// An exclusive, non-waiting lock over a whole file. The value holds only the path;
// the file is open only while `with_lock` runs. The file is created empty when
// missing and is never truncated, written or removed: only the lock counts.
class FileLock {
 public:
  // Touches no file.
  explicit FileLock(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

  // Runs `action` on the calling thread while the lock is held and returns its
  // value. When the file cannot be opened or the lock cannot be taken the action is
  // not run; when the lock cannot be released the action's value is dropped. If the
  // process ends while the action runs, the system releases the lock with it.
  template <typename Action>
  auto with_lock(Action&& action) const -> tl::expected<std::invoke_result_t<Action>, Error> {
    auto file = acquire();
    if (!file) return tl::unexpected(file.error());
    if constexpr (std::is_void_v<std::invoke_result_t<Action>>) {
      std::forward<Action>(action)();
      return release(*file);
    } else {
      auto value = std::forward<Action>(action)();
      if (auto released = release(*file); !released) return tl::unexpected(released.error());
      return value;
    }
  }

 private:
  tl::expected<platform::LockFile, Error> acquire() const;
  tl::expected<void, Error> release(platform::LockFile& file) const;

  std::filesystem::path path_;
};

}  // namespace quorent::locking
