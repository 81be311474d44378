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

tl::expected<platform::LockFile, Error> FileLock::acquire() const {
  auto file = platform::LockFile::open(path_);
  if (!file) return tl::unexpected(Error{ErrorKind::OpenFailed, file.error()});
  log::trace(kTarget, "Trying to lock: {}", path_.string());
  if (auto locked = file->try_lock_exclusive(); !locked) {
    ErrorKind kind = platform::is_lock_contended(locked.error()) ? ErrorKind::AlreadyLocked : ErrorKind::LockFailed;
    return tl::unexpected(Error{kind, locked.error()});
  }
  log::trace(kTarget, "Lock acquired, performing the inner action");
  return std::move(*file);
}

tl::expected<void, Error> FileLock::release(platform::LockFile& file) const {
  log::trace(kTarget, "Releasing lock: {}", path_.string());
  if (auto unlocked = file.unlock(); !unlocked) return tl::unexpected(Error{ErrorKind::UnlockFailed, unlocked.error()});
  return {};
}

}  // namespace quorent::locking
