#include "locking/file_lock.h"

#include <string>
#include <utility>

#include "log/log.h"

namespace quorent::locking {

namespace {
constexpr std::string_view kTarget = "locking";
}  // namespace

std::string_view error_kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::AlreadyLocked:
      return "the lock is held by another holder";
    case ErrorKind::OpenFailed:
      return "could not open the lock file";
    case ErrorKind::LockFailed:
      return "could not take the lock";
    case ErrorKind::UnlockFailed:
      return "could not release the lock";
  }
  return "unknown lock error";
}

std::string Error::text() const {
  return fmt::format("{}: {} (os error {})", error_kind_text(kind), cause.message(), cause.value());
}

tl::expected<void, Error> FileLock::lock(platform::LockFile& file, const std::filesystem::path& path) {
  log::trace(kTarget, "Trying to lock: {}", path.string());
  if (auto locked = file.try_lock_exclusive(); !locked) {
    ErrorKind kind = platform::is_lock_contended(locked.error()) ? ErrorKind::AlreadyLocked : ErrorKind::LockFailed;
    return tl::unexpected(Error{kind, locked.error()});
  }
  return {};
}

tl::expected<platform::LockFile, Error> FileLock::acquire(const std::filesystem::path& path) {
  auto file = platform::LockFile::open(path);
  if (!file) return tl::unexpected(Error{ErrorKind::OpenFailed, file.error()});
  if (auto locked = lock(*file, path); !locked) return tl::unexpected(locked.error());
  log::trace(kTarget, "Lock acquired, performing the inner action");
  return std::move(*file);
}

// Where a renewal looks for the lock file and opens it.
struct HeldLock::Place {
  std::string shown;
  std::function<tl::expected<bool, std::error_code>(const platform::LockFile&)> holds;
  std::function<tl::expected<platform::LockFile, std::error_code>()> open;
};

tl::expected<void, Error> HeldLock::renew(const std::function<void()>& before_looking_again) {
  return renew_at(Place{path_.string(), [&](const platform::LockFile& file) { return file.is_at(path_); },
                        [&] { return platform::LockFile::open(path_); }},
                  before_looking_again);
}

tl::expected<void, Error> HeldLock::renew_in(const platform::OpenDirectory& directory,
                                             const std::function<void()>& before_looking_again) {
  const std::string name = path_.filename().string();
  return renew_at(Place{(directory.path() / name).string(),
                        [&](const platform::LockFile& file) { return file.is_in(directory, name); },
                        [&] { return platform::LockFile::open_in(directory, name); }},
                  before_looking_again);
}

tl::expected<void, Error> HeldLock::renew_at(const Place& place, const std::function<void()>& before_looking_again) {
  // A place that keeps changing between the looks must not hold the pass for ever.
  constexpr int kLooks = 4;
  std::error_code contended;
  for (int look = 0; look < kLooks; ++look) {
    auto here = hold_again(place);
    if (!here) return tl::unexpected(Error{ErrorKind::LockFailed, here.error()});
    if (*here) {
      let_go_of_lost_files();
      return {};
    }
    // A failure is the caller's to report: it may try again at once.
    auto fresh = place.open();
    if (!fresh) return tl::unexpected(Error{ErrorKind::OpenFailed, fresh.error()});
    // By the open the place may lead to a held file again (its folder moved away and
    // back, or a link to that folder put in its place): the lock on it is this
    // holder's own and would refuse the attempt. Closing the second descriptor leaves
    // the lock where it is, on the first.
    auto same = hold_again(*fresh);
    if (!same) return tl::unexpected(Error{ErrorKind::LockFailed, same.error()});
    if (*same) {
      let_go_of_lost_files();
      return {};
    }
    auto locked = FileLock::lock(*fresh, path_);
    if (locked) {
      log::warn(kTarget, "the lock file {} was removed or replaced; took the lock again", place.shown);
      former_.push_back(std::exchange(*file_, std::move(*fresh)));
      let_go_of_lost_files();
      return {};
    }
    if (locked.error().kind != ErrorKind::AlreadyLocked) return tl::unexpected(locked.error());
    if (before_looking_again) before_looking_again();
    // Someone else holds the file that was at the place; that ends the renewal only
    // while the file is still there. One that has left it since says nothing of the
    // file there now: look again.
    auto still = place.holds(*fresh);
    if (!still) return tl::unexpected(Error{ErrorKind::LockFailed, still.error()});
    if (*still) return tl::unexpected(locked.error());
    contended = locked.error().cause;
  }
  // Every file met at the place was held by another and gone from it at once: no
  // holder of the file there is known, and the locks held stay.
  return tl::unexpected(Error{ErrorKind::LockFailed, contended});
}

tl::expected<bool, std::error_code> HeldLock::hold_again(const Place& place) {
  // The file the lock is on first: nearly always the one there.
  auto here = place.holds(*file_);
  if (!here || *here) return here;
  for (auto& former : former_) {
    auto back = place.holds(former);
    if (!back || *back) {
      if (back) std::swap(*file_, former);
      return back;
    }
  }
  return false;
}

tl::expected<bool, std::error_code> HeldLock::hold_again(const platform::LockFile& found) {
  auto same = found.is_same_file(*file_);
  if (!same || *same) return same;
  for (auto& former : former_) {
    same = found.is_same_file(former);
    if (!same || *same) {
      if (same) std::swap(*file_, former);
      return same;
    }
  }
  return false;
}

void HeldLock::let_go_of_lost_files() {
  // Each holds a descriptor; a path that keeps being replaced must not pile them up.
  constexpr std::size_t kKept = 4;
  std::erase_if(former_, [](const platform::LockFile& file) {
    auto linked = file.is_linked();
    return linked && !*linked;
  });
  if (former_.size() > kKept) former_.erase(former_.begin(), former_.end() - kKept);
}

tl::expected<void, Error> FileLock::release(platform::LockFile& file) const {
  log::trace(kTarget, "Releasing lock: {}", path_.string());
  if (auto unlocked = file.unlock(); !unlocked) return tl::unexpected(Error{ErrorKind::UnlockFailed, unlocked.error()});
  return {};
}

}  // namespace quorent::locking
