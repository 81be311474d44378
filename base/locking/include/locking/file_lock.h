#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/dir_entries.h"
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

// The lock while an action runs under it.
class HeldLock {
 public:
  // Makes sure the lock is still on the file at the path. When that entry was removed
  // or replaced (its directory deleted and made again, say), another holder could
  // lock the new file while this one holds only the old: the lock is then taken on
  // the file now at the path (created when missing). The old file keeps its lock while
  // it still exists (the last few such files do), since its folder, moved away, may
  // come back to the path; a file this holder locked before that is back at the path
  // is simply held again. Fails with AlreadyLocked only when someone else holds the
  // file that is still at the path after the attempt; a file held by another that has
  // left the path is looked at again, a few times, and then fails with LockFailed.
  // Fails with the lock's own errors when the file cannot be opened. The locks held
  // are kept on every failure. `before_looking_again` runs between an attempt that
  // another holder refused and the look at whether its file is still at the path.
  tl::expected<void, Error> renew(const std::function<void()>& before_looking_again = {});

  // The same for the lock file of the path's name in `directory`, wherever that
  // directory is now: on success the lock is on the file there, so that what is done
  // in the directory is done under the lock.
  tl::expected<void, Error> renew_in(const platform::OpenDirectory& directory,
                                     const std::function<void()>& before_looking_again = {});

  const std::filesystem::path& path() const { return path_; }

 private:
  friend class FileLock;
  struct Place;
  HeldLock(const std::filesystem::path& path, platform::LockFile& file) : path_(path), file_(&file) {}

  tl::expected<void, Error> renew_at(const Place& place, const std::function<void()>& before_looking_again);
  // Makes the held file that is `found` (or that is at `place`) the one the lock is
  // on; false when no held file is.
  tl::expected<bool, std::error_code> hold_again(const platform::LockFile& found);
  tl::expected<bool, std::error_code> hold_again(const Place& place);
  void let_go_of_lost_files();

  const std::filesystem::path& path_;
  platform::LockFile* file_;
  // Files locked before that still exist and may come back to the path; the cap drops
  // those at the front.
  std::vector<platform::LockFile> former_;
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
  // value; an action that takes a `HeldLock&` gets the lock, to renew it. When the
  // file cannot be opened or the lock cannot be taken the action is not run; when
  // the lock cannot be released the action's value is dropped. If the process ends
  // while the action runs, the system releases the lock with it.
  template <typename Action>
  auto with_lock(Action&& action) const {
    return run_locked(std::forward<Action>(action));
  }

 private:
  friend class HeldLock;

  template <typename Action>
  static decltype(auto) invoke(Action&& action, HeldLock& held) {
    if constexpr (std::is_invocable_v<Action, HeldLock&>) {
      return std::forward<Action>(action)(held);
    } else {
      return std::forward<Action>(action)();
    }
  }

  template <typename Action>
  auto run_locked(Action&& action) const
      -> tl::expected<decltype(invoke(std::declval<Action>(), std::declval<HeldLock&>())), Error> {
    using Value = decltype(invoke(std::declval<Action>(), std::declval<HeldLock&>()));
    auto file = acquire(path_);
    if (!file) return tl::unexpected(file.error());
    HeldLock held(path_, *file);
    if constexpr (std::is_void_v<Value>) {
      invoke(std::forward<Action>(action), held);
      return release(*file);
    } else {
      auto value = invoke(std::forward<Action>(action), held);
      if (auto released = release(*file); !released) return tl::unexpected(released.error());
      return value;
    }
  }

  // Takes the lock on an open file without waiting; AlreadyLocked when someone
  // else holds it.
  static tl::expected<void, Error> lock(platform::LockFile& file, const std::filesystem::path& path);
  static tl::expected<platform::LockFile, Error> acquire(const std::filesystem::path& path);
  tl::expected<void, Error> release(platform::LockFile& file) const;

  std::filesystem::path path_;
};

}  // namespace quorent::locking
