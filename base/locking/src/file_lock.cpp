#include "locking/file_lock.h"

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

tl::expected<void, Error> HeldLock::renew() {
  // A path that keeps changing between the looks must not hold the pass for ever.
  constexpr int kLooks = 4;
  std::error_code contended;
  for (int look = 0; look < kLooks; ++look) {
    auto here = file_->is_at(path_);
    if (!here) return tl::unexpected(Error{ErrorKind::LockFailed, here.error()});
    if (*here) return {};
    // A failure is the caller's to report: it may try again at once.
    auto fresh = platform::LockFile::open(path_);
    if (!fresh) return tl::unexpected(Error{ErrorKind::OpenFailed, fresh.error()});
    // By the open the path may lead to the held file again (its folder moved away
    // and back, or a link to that folder put in its place): the lock on it is this
    // holder's own and would refuse the attempt. Closing the second descriptor
    // leaves the lock where it is, on the first.
    auto same = fresh->is_same_file(*file_);
    if (!same) return tl::unexpected(Error{ErrorKind::LockFailed, same.error()});
    if (*same) return {};
    auto locked = FileLock::lock(*fresh, path_);
    if (locked) {
      log::warn(kTarget, "the lock file {} was removed or replaced; took the lock again", path_.string());
      // Closing the old file lets go of its lock.
      *file_ = std::move(*fresh);
      return {};
    }
    if (locked.error().kind != ErrorKind::AlreadyLocked) return tl::unexpected(locked.error());
    // Someone else holds the file that was at the path; that ends the renewal only
    // while the file is still there. One that has left it since says nothing of the
    // file at the path now: look again.
    auto still = fresh->is_at(path_);
    if (!still) return tl::unexpected(Error{ErrorKind::LockFailed, still.error()});
    if (*still) return tl::unexpected(locked.error());
    contended = locked.error().cause;
  }
  // Every file met at the path was held by another and gone from it at once: no
  // holder of the file at the path is known, and the held lock stays.
  return tl::unexpected(Error{ErrorKind::LockFailed, contended});
}

tl::expected<void, Error> FileLock::release(platform::LockFile& file) const {
  log::trace(kTarget, "Releasing lock: {}", path_.string());
  if (auto unlocked = file.unlock(); !unlocked) return tl::unexpected(Error{ErrorKind::UnlockFailed, unlocked.error()});
  return {};
}

}  // namespace quorent::locking
