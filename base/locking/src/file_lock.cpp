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

tl::expected<platform::LockFile, Error> FileLock::acquire(const std::filesystem::path& path) {
  auto file = platform::LockFile::open(path);
  if (!file) return tl::unexpected(Error{ErrorKind::OpenFailed, file.error()});
  log::trace(kTarget, "Trying to lock: {}", path.string());
  if (auto locked = file->try_lock_exclusive(); !locked) {
    ErrorKind kind = platform::is_lock_contended(locked.error()) ? ErrorKind::AlreadyLocked : ErrorKind::LockFailed;
    return tl::unexpected(Error{kind, locked.error()});
  }
  log::trace(kTarget, "Lock acquired, performing the inner action");
  return std::move(*file);
}

tl::expected<void, Error> HeldLock::renew() {
  auto here = file_->is_at(path_);
  if (!here) return tl::unexpected(Error{ErrorKind::LockFailed, here.error()});
  if (*here) return {};
  auto fresh = FileLock::acquire(path_);
  // A failure is the caller's to report: it may try again at once.
  if (!fresh) return tl::unexpected(fresh.error());
  log::warn(kTarget, "the lock file {} was removed or replaced; took the lock again", path_.string());
  // Closing the old file lets go of its lock.
  *file_ = std::move(*fresh);
  return {};
}

tl::expected<void, Error> FileLock::release(platform::LockFile& file) const {
  log::trace(kTarget, "Releasing lock: {}", path_.string());
  if (auto unlocked = file.unlock(); !unlocked) return tl::unexpected(Error{ErrorKind::UnlockFailed, unlocked.error()});
  return {};
}

}  // namespace quorent::locking
