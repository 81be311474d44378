#include "atomic_write.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "application/application.h"
#include "application/sync.h"
#include "log/log.h"
#include "platform/bounded_read.h"
#include "platform/file.h"
#include "platform/file_lock.h"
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

// Where one write happens: the target's folder as its path named it when the write
// began, held by its own descriptor, and paths through it.
struct WriteFolder {
  fs::path folder;
  fs::path temp;
  fs::path target;
};

// Writes `bytes` to a synced private file in a fresh temporary directory beside
// `target`, hands the paths to `finish` and removes the directory with whatever is
// left in it, on every path. Every step reaches the folder through the one
// descriptor: a folder moved, or swapped for another, while the write is under way
// takes the whole write or none of it, and keeps no temporary directory.
template <typename Finish>
auto through_temp_file(const fs::path& target, std::string_view bytes, Finish finish)
    -> decltype(finish(WriteFolder())) {
  auto allowed = atomic_writes_allowed().read();
  if (!*allowed) return tl::unexpected(FsError(FsErrorKind::AtomicWritesNotAllowed));

  fs::path base = target.parent_path();
  if (base.empty()) base = ".";
  auto held = platform::PinnedEntry::pin_directory(base);
  if (!held) return tl::unexpected(internal(held.error()));
  const fs::path folder = held->current_path();
  auto temp_dir = create_temp_dir(folder);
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
  return finish(WriteFolder{folder, temp_file, folder / target.filename()});
}

// A regular file holding exactly `expected`, with the not-found error where
// there is none. Opened without blocking and read no further than the expected
// length, whatever a peer put there.
tl::expected<bool, std::error_code> holds_exactly(const fs::path& path, std::string_view expected) {
  auto bytes = platform::read_regular_file(path, expected.size());
  if (!bytes) {
    if (platform::is_not_found(bytes.error())) return tl::unexpected(bytes.error());
    return false;
  }
  return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()) == expected;
}

// Systems that cannot swap entries: the comparison and the move are two steps.
tl::expected<ReplaceOutcome, FsError> compare_then_move(const fs::path& temp, const fs::path& target,
                                                        std::string_view expected) {
  auto unchanged = holds_exactly(target, expected);
  if (!unchanged) return ReplaceOutcome::Removed;
  if (!*unchanged) return ReplaceOutcome::Changed;
  if (std::error_code error = platform::move_file(temp, target, platform::MoveMode::Replace)) {
    return tl::unexpected(internal(error));
  }
  return ReplaceOutcome::Replaced;
}

// What a file holds now against what was read of it before. Only a read that
// finds other bytes, or more of them, shows a save; a read that fails shows
// nothing either way.
enum class SinceRead { Same, Changed, Unknown };

// A file that the swaps move between the target and the temporary path, held
// open so that it stays itself wherever it goes (a freed file's number would
// otherwise pass to a peer's next one), with the bytes it held just before it
// last went to the target: nothing when they could not be read.
struct MovedFile {
  platform::PinnedEntry entry;
  std::optional<std::string> held;
};

// Read through the held descriptor, not the path: the file itself, wherever it is.
std::optional<std::string> read_held(const platform::PinnedEntry& file) {
  auto bytes = platform::read_regular_file(file.current_path(), kMaxReadFileBytes);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// Read no further than one byte past what it held.
SinceRead since_read(const MovedFile& file) {
  if (!file.held) return SinceRead::Unknown;
  auto bytes = platform::read_regular_file(file.entry.current_path(), file.held->size());
  if (!bytes) return bytes.error() == std::errc::file_too_large ? SinceRead::Changed : SinceRead::Unknown;
  const std::string_view now(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return now == *file.held ? SinceRead::Same : SinceRead::Changed;
}

// Whether a file put aside, where no one can open it anew, holds a save made
// since it was read, or may yet receive one: a process that opened it at the
// path still holds it open for writing, or has written other bytes. Asked in
// this order, since once no one holds it open its bytes are final. Where the
// system cannot tell open writers, the bytes alone answer.
bool may_hold_a_later_save(const MovedFile& file) {
  auto writing = file.entry.is_open_for_writing();
  if (writing && *writing) return true;
  return since_read(file) == SinceRead::Changed;
}

// Puts the file swapped out to `temp` back at `target`, unless a peer has saved
// again since: its save then stands, newer than the one put aside. A peer saves
// by rename (another file at the path) or in place, into the file that stands
// at the path: other bytes in a file that went to the target were written by a
// peer that opened it there, after every save that was complete before it went.
// A file caught empty or half-written counts as written, and so does one still
// open for writing: the peer finishes its save in that file, so it must be the
// one at the path. Either kind of save may land between the check and the swap:
// a file renamed in then comes out instead of the expected one, one written in
// place comes out changed or still being written, and either goes back in turn. Each round needs a save within microseconds, so the rounds are
// bounded.
std::error_code restore_swapped_out(const fs::path& temp, const fs::path& target, MovedFile at_target,
                                    MovedFile aside, const OnReplaceStep& step) {
  constexpr int kRounds = 16;
  for (int round = 0; round < kRounds; ++round) {
    auto now = platform::entry_identity(target);
    if (!now || *now != at_target.entry.identity()) return {};
    // Read first, so that nothing but the swap comes between the check and it.
    aside.held = read_held(aside.entry);
    if (since_read(at_target) == SinceRead::Changed) return {};
    if (step) step(ReplaceStep::Checked);
    if (std::error_code error = platform::exchange_files(temp, target)) {
      return platform::is_not_found(error) ? std::error_code() : error;
    }
    if (step) step(ReplaceStep::Swapped);
    auto came_out = platform::entry_identity(temp);
    if (!came_out) return {};
    if (*came_out != at_target.entry.identity()) {
      auto renamed_in = platform::PinnedEntry::pin(temp);
      if (!renamed_in) return renamed_in.error();
      at_target = std::move(aside);
      aside = MovedFile{std::move(*renamed_in), std::nullopt};
      continue;
    }
    if (!may_hold_a_later_save(at_target)) return {};
    std::swap(at_target, aside);
  }
  return {};
}

tl::expected<ReplaceOutcome, FsError> exchange_if_unchanged(const fs::path& temp, const fs::path& target,
                                                            std::string_view bytes, std::string_view expected,
                                                            const OnReplaceStep& step) {
  auto pinned = platform::PinnedEntry::pin(temp);
  if (!pinned) return tl::unexpected(internal(pinned.error()));
  MovedFile ours{std::move(*pinned), std::string(bytes)};
  // The swap is atomic, so what comes out is exactly what our file replaced: a
  // peer's save either came before it (and comes out) or replaces our file later.
  if (std::error_code error = platform::exchange_files(temp, target)) {
    if (platform::is_not_found(error)) return ReplaceOutcome::Removed;
    if (error == std::errc::function_not_supported) return compare_then_move(temp, target, expected);
    return tl::unexpected(internal(error));
  }
  if (step) step(ReplaceStep::Swapped);
  auto came_out = platform::PinnedEntry::pin(temp);
  if (!came_out) return tl::unexpected(internal(came_out.error()));
  // A process that opened the old file at the path may still write its save into
  // it; asked first, since once no one holds it open its bytes are final.
  auto writing = came_out->is_open_for_writing();
  auto unchanged = holds_exactly(temp, expected);
  if (unchanged && *unchanged && !(writing && *writing)) {
    // Ours stands; a peer that opened the path since may already have saved into it.
    return since_read(ours) == SinceRead::Changed ? ReplaceOutcome::Changed : ReplaceOutcome::Replaced;
  }
  if (std::error_code error =
          restore_swapped_out(temp, target, std::move(ours), MovedFile{std::move(*came_out), std::nullopt}, step)) {
    return tl::unexpected(internal(error));
  }
  return ReplaceOutcome::Changed;
}

}  // namespace

tl::expected<void, FsError> write_atomically(const fs::path& target, std::string_view bytes,
                                             platform::MoveMode mode) {
  return through_temp_file(target, bytes, [&](const WriteFolder& at) -> tl::expected<void, FsError> {
    if (std::error_code error = platform::move_file(at.temp, at.target, mode)) return tl::unexpected(internal(error));
    return {};
  });
}

tl::expected<ReplaceResult, FsError> replace_if_unchanged(const fs::path& target, std::string_view bytes,
                                                          std::string_view expected, const TakeTurn& take_turn,
                                                          const OnReplaceStep& step) {
  return through_temp_file(target, bytes, [&](const WriteFolder& at) -> tl::expected<ReplaceResult, FsError> {
    // Two conditional replacements at once would each take the other's file for
    // a peer's save: the first swaps in and gets the peer's save out, the second
    // swaps the first's file out, and the first, no longer finding its own file
    // at the path, lets the peer's save go. They take turns on the folder the
    // swap happens in (on its own descriptor: nothing is added to the folder),
    // so that each meets only plain saves. The turn spans the swap and the
    // check, not the slow write of the temporary file; a turn not had in time
    // costs this write, never a save.
    auto turn = take_turn(at.folder, kReplaceTurnWait);
    if (!turn) {
      const std::error_code& error = turn.error();
      if (platform::is_lock_contended(error)) return ReplaceResult{ReplaceOutcome::Busy, {}};
      if (platform::is_not_found(error)) return ReplaceResult{ReplaceOutcome::Removed, {}};
      if (!platform::is_lock_unavailable(error)) {
        // Descriptors or memory used up, or an I/O error, may spare a peer's
        // attempt: going ahead could meet a replacement that has the turn.
        log::info("mock_fs", "no turn in the folder of {} to replace it: {}", target.string(), error.message());
        return ReplaceResult{ReplaceOutcome::NoTurn, error};
      }
      // A folder that cannot be locked at all (a network file system that emulates
      // flock with byte-range locks wants a descriptor open for writing, which a
      // folder never is) gives no peer a turn either: the replacement goes ahead
      // as a lone one would, with all its checks.
      log::debug("mock_fs", "replacing {} without a turn in its folder: {}", target.string(), error.message());
    }
    return exchange_if_unchanged(at.temp, at.target, bytes, expected, step).map([](ReplaceOutcome outcome) {
      return ReplaceResult{outcome, {}};
    });
  });
}

}  // namespace quorent::mock_fs::detail

