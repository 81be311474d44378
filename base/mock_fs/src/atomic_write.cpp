#include "atomic_write.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>

#include "application/application.h"
#include "application/sync.h"
#include "platform/file.h"
#include "platform/random.h"

namespace quorent::mock_fs::detail {
namespace fs = std::filesystem;
namespace {

void disallow_atomic_writes();

// Created by the first atomic write of the process, which is also when the exit
// callback that turns the writes off is registered: a process that never writes
// atomically has nothing to wait for at exit.
application::RwLock<bool>& atomic_writes_allowed() {
  static auto* allowed = [] {
    auto* flag = new application::RwLock<bool>(true);
    application::register_exit_callback(disallow_atomic_writes);
    return flag;
  }();
  return *allowed;
}

// Taking the write lock waits for every atomic write in progress, so the process
// never ends in the middle of one.
void disallow_atomic_writes() { *atomic_writes_allowed().write() = false; }

std::string random_suffix() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // From the system's source, so names cannot be foreseen by another local user
  // nor repeated by a forked process.
  std::array<std::uint8_t, 12> bytes{};
  platform::random_bytes(bytes);
  std::string suffix(bytes.size(), ' ');
  // 62 does not divide 256; the slight bias costs nothing for a unique name.
  for (std::size_t i = 0; i < bytes.size(); ++i) suffix[i] = kAlphabet[bytes[i] % kAlphabet.size()];
  return suffix;
}

tl::expected<fs::path, std::error_code> create_temp_dir(const fs::path& base) {
  constexpr std::uint64_t kAttempts = std::uint64_t{1} << 31;
  for (std::uint64_t attempt = 0; attempt < kAttempts; ++attempt) {
    fs::path dir = base / (".atomicwrite." + random_suffix());
    std::error_code error = platform::create_private_directory(dir);
    if (!error) return dir;
    if (error != std::errc::file_exists) return tl::unexpected(error);
  }
  return tl::unexpected(std::make_error_code(std::errc::file_exists));
}

class TempDirRemover {
 public:
  explicit TempDirRemover(fs::path dir) : dir_(std::move(dir)) {}
  TempDirRemover(const TempDirRemover&) = delete;
  TempDirRemover& operator=(const TempDirRemover&) = delete;
  ~TempDirRemover() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

 private:
  fs::path dir_;
};

FsError internal(std::error_code error) { return FsError::atomic_writes(AtomicWriteFault::Internal, error); }

}  // namespace

tl::expected<void, FsError> write_atomically(const fs::path& target, std::string_view bytes,
                                             platform::MoveMode mode) {
  auto allowed = atomic_writes_allowed().read();
  if (!*allowed) return tl::unexpected(FsError(FsErrorKind::AtomicWritesNotAllowed));

  fs::path base = target.parent_path();
  if (base.empty()) base = ".";
  auto temp_dir = create_temp_dir(base);
  if (!temp_dir) return tl::unexpected(internal(temp_dir.error()));
  TempDirRemover remover(*temp_dir);

  // The file may hold credentials: private from its first byte, and never opened
  // through a link someone else planted.
  fs::path temp_file = *temp_dir / "tmpfile.tmp";
  auto file = platform::File::open(temp_file, {.write = true, .create_new = true, .no_follow = true, .mode = 0600});
  if (!file) return tl::unexpected(internal(file.error()));
  if (std::error_code error = file->write_all(bytes)) {
    return tl::unexpected(FsError::atomic_writes(AtomicWriteFault::User, error));
  }
  if (std::error_code error = file->sync()) return tl::unexpected(internal(error));
  if (std::error_code error = file->close()) return tl::unexpected(internal(error));
  if (std::error_code error = platform::move_file(temp_file, target, mode)) return tl::unexpected(internal(error));
  return {};
}

}  // namespace quorent::mock_fs::detail
