#include "mock_fs/file_system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "application/application.h"
#include "atomic_write.h"
#include "mock_fs/directories.h"
#include "platform/file_lock.h"
#include "test_support/child_process.h"
#include "test_support/other_user.h"
#include "test_support/process_state.h"
#include "test_support/temp_env.h"

namespace quorent::mock_fs {
namespace {

namespace fs = std::filesystem;
using test_support::Child;
using test_support::ChildStatus;
using test_support::exited;
using test_support::read_file;
using test_support::run_in_child;
using test_support::TempDir;

void put(const fs::path& path, std::string_view content) { std::ofstream(path, std::ios::binary) << content; }

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().native());
  std::sort(names.begin(), names.end());
  return names;
}

class FileSystemTest : public ::testing::Test {
 protected:
  fs::path path(std::string_view name) const { return dir_.path() / name; }
  TempDir dir_;
  RealFileSystem real_;
};

TEST_F(FileSystemTest, AtomicWritesReplaceOrRefuseAndNeverLeaveTheirTemporaryDirectory) {
  struct Case {
    const char* name;
    bool target_exists;
    bool replace;
    const char* target;
    std::string expected_content;
    std::optional<AtomicWriteFault> fault;
  };
  const std::vector<Case> cases = {
      {"replace existing", true, true, "t.json", "new", std::nullopt},
      {"replace creates", false, true, "t.json", "new", std::nullopt},
      {"no-replace creates", false, false, "t.json", "new", std::nullopt},
      {"no-replace refuses existing", true, false, "t.json", "old", AtomicWriteFault::Internal},
      {"missing directory", false, true, "missing/t.json", "", AtomicWriteFault::Internal},
      {"missing directory, no-replace", false, false, "missing/t.json", "", AtomicWriteFault::Internal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path target = path(c.target);
    if (c.target_exists) put(target, "old");
    auto result = c.replace ? real_.write_file(target, "new", true) : real_.write_atomically_no_overwrite(target, "new");
    if (c.fault) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), FsErrorKind::AtomicWrites);
      EXPECT_EQ(result.error().atomic_fault(), *c.fault);
    } else {
      EXPECT_TRUE(result) << result.error().diagnostic();
    }
    EXPECT_EQ(fs::exists(target) ? read_file(target) : "", c.expected_content);
    std::vector<std::string> expected_entries;
    if (fs::exists(target)) expected_entries.push_back(c.target);
    EXPECT_EQ(entries(dir_.path()), expected_entries);
    fs::remove(target);
  }
}

TEST_F(FileSystemTest, AtomicallyWrittenFilesArePrivateWhateverTheUmask) {
  {
    test_support::ScopedUmask open_to_all(0);
    ASSERT_TRUE(real_.write_file(path("replaced"), "x", true));
    ASSERT_TRUE(real_.write_atomically_no_overwrite(path("created"), "x"));
  }
  for (const char* name : {"replaced", "created"}) {
    EXPECT_EQ(fs::status(path(name)).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
}

TEST_F(FileSystemTest, AtomicWriteIntoARelativeTargetUsesTheCurrentDirectory) {
  auto result = [&] {
    test_support::ScopedCurrentDirectory here(dir_.path());
    return real_.write_atomically_no_overwrite("relative.txt", "here");
  }();
  ASSERT_TRUE(result);
  EXPECT_EQ(read_file(path("relative.txt")), "here");
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"relative.txt"});
}

// Every racer must either create the file whole or be refused: one winner, whose
// content is the file's, and no temporary directory left.
TEST_F(FileSystemTest, ProcessesRacingOnANoReplaceWriteLeaveExactlyOneWinner) {
  constexpr int kRacers = 8;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::path target = path("race-" + std::to_string(round));
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<std::unique_ptr<Child>> racers;
    for (int i = 0; i < kRacers; ++i) {
      racers.push_back(std::make_unique<Child>([&, i] {
        ::close(start[1]);
        char go;
        (void)!::read(start[0], &go, 1);  // released together when the parent closes its end
        std::string content(4096, static_cast<char>('a' + i));
        auto result = real_.write_atomically_no_overwrite(target, content);
        if (result) return 10 + i;
        bool refused = result.error().kind() == FsErrorKind::AtomicWrites &&
                       result.error().os_error() == std::errc::file_exists;
        return refused ? 1 : 2;
      }));
    }
    ::close(start[0]);
    ::close(start[1]);
    std::vector<int> winners;
    int refused = 0;
    for (auto& racer : racers) {
      auto status = racer->wait_for(std::chrono::minutes(1));
      ASSERT_TRUE(status && status->exit_code);
      if (*status->exit_code >= 10) winners.push_back(*status->exit_code - 10);
      if (*status->exit_code == 1) ++refused;
    }
    ASSERT_EQ(winners.size(), 1u);
    EXPECT_EQ(refused, kRacers - 1);
    EXPECT_EQ(read_file(target), std::string(4096, static_cast<char>('a' + winners[0])));
  }
  EXPECT_EQ(entries(dir_.path()).size(), static_cast<std::size_t>(kRounds)) << "only the targets remain";
}

// Whatever stands at the target when the replacement comes, only the exact
// expected file is replaced; anything else is left as it was, the same entry.
TEST_F(FileSystemTest, ConditionalReplacementReplacesOnlyTheExpectedFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make_target;
    ReplaceOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"expected content", [](const fs::path& p) { put(p, "read"); }, ReplaceOutcome::Replaced},
      {"a peer's save", [](const fs::path& p) { put(p, "peer"); }, ReplaceOutcome::Changed},
      {"a longer save", [](const fs::path& p) { put(p, "read and more"); }, ReplaceOutcome::Changed},
      {"a shorter save", [](const fs::path& p) { put(p, "rea"); }, ReplaceOutcome::Changed},
      {"removed", [](const fs::path&) {}, ReplaceOutcome::Removed},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ReplaceOutcome::Changed},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, ReplaceOutcome::Changed},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink("nowhere", p); }, ReplaceOutcome::Changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir.path() / "t.json";
    c.make_target(target);
    struct stat before{};
    const bool existed = ::lstat(target.c_str(), &before) == 0;
    const std::string content_before = existed && S_ISREG(before.st_mode) ? read_file(target) : "";

    auto result = real_.replace_if_unchanged(target, "migrated", "read");
    ASSERT_TRUE(result) << result.error().diagnostic();
    EXPECT_EQ(result->outcome, c.outcome);
    struct stat after{};
    const bool exists = ::lstat(target.c_str(), &after) == 0;
    if (c.outcome == ReplaceOutcome::Replaced) {
      EXPECT_EQ(read_file(target), "migrated");
      EXPECT_EQ(after.st_mode & 0777, 0600u);
    } else {
      ASSERT_EQ(exists, existed);
      if (exists) {
        EXPECT_EQ(after.st_ino, before.st_ino) << "the same entry is back";
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (S_ISREG(after.st_mode)) {
          EXPECT_EQ(read_file(target), content_before);
        }
      }
    }
    EXPECT_EQ(entries(dir.path()), exists ? std::vector<std::string>{"t.json"} : std::vector<std::string>{})
        << "no temporary directory is left";
  }
}

// A folder moved away, or swapped for an empty one and moved back, while a write
// in it is under way (the other process acts as soon as the write's temporary
// directory appears): the write lands or fails, the file stays whole, and the
// temporary directory is removed from wherever the folder went.
TEST_F(FileSystemTest, AFolderMovedDuringAWriteKeepsNoTemporaryDirectory) {
  struct Case {
    const char* name;
    bool conditional;
    bool back;
  };
  const std::vector<Case> cases = {
      {"save, folder moved away", false, false},
      {"save, folder swapped and back", false, true},
      {"conditional replacement, folder moved away", true, false},
      {"conditional replacement, folder swapped and back", true, true},
  };
  // Long enough to write that the move lands while the write is under way.
  const std::string bytes(4 << 20, 'w');
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      TempDir dir;
      const fs::path folder = dir.path() / "folder";
      const fs::path moved = dir.path() / "moved";
      fs::create_directory(folder);
      put(folder / "t.json", "read");
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      Child peer([&] {
        const int watch = ::inotify_init1(IN_CLOEXEC);
        CHILD_CHECK(watch >= 0 && ::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_ONLYDIR) >= 0);
        CHILD_CHECK(::write(ready[1], "r", 1) == 1);
        alignas(inotify_event) char events[4096];
        for (bool seen = false; !seen;) {
          const ssize_t length = ::read(watch, events, sizeof events);
          CHILD_CHECK(length > 0);
          for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            seen = seen || (event->len > 0 && std::strncmp(event->name, ".atomicwrite.", 13) == 0);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          }
        }
        CHILD_CHECK(::rename(folder.c_str(), moved.c_str()) == 0);
        if (c.back) {
          CHILD_CHECK(::mkdir(folder.c_str(), 0700) == 0);
          ::usleep(50'000);
          CHILD_CHECK(::rmdir(folder.c_str()) == 0 && ::rename(moved.c_str(), folder.c_str()) == 0);
        }
        return 0;
      });
      char byte;
      ASSERT_EQ(::read(ready[0], &byte, 1), 1);
      ::close(ready[0]);
      ::close(ready[1]);

      if (c.conditional) {
        (void)real_.replace_if_unchanged(folder / "t.json", bytes, "read");
      } else {
        (void)real_.write_file(folder / "t.json", bytes, true);
      }
      ASSERT_EQ(peer.wait_for(std::chrono::minutes(1)), exited(0));
      const fs::path now = c.back ? folder : moved;
      const std::string content = read_file(now / "t.json");
      EXPECT_TRUE(content == "read" || content == bytes) << content.substr(0, 16);
      EXPECT_EQ(entries(now), std::vector<std::string>{"t.json"}) << "no temporary directory is left";
      if (!c.back && fs::exists(folder)) {
        EXPECT_EQ(entries(folder), std::vector<std::string>{}) << "nothing is made at the old path";
      }
    }
  }
}

// A second process holding the folder's lock, as another conditional
// replacement does for its turn: it keeps it for `hold` (for ever when zero, until
// it is killed), then ends with 0 when the target still held `unchanged` all along,
// 2 otherwise.
std::unique_ptr<Child> hold_folder(const fs::path& folder, const fs::path& target, std::string_view unchanged,
                                   std::chrono::milliseconds hold) {
  return test_support::hold_folder_lock(folder, [&] {
    if (hold == std::chrono::milliseconds::zero()) ::pause();
    std::this_thread::sleep_for(hold);
    return read_file(target) == unchanged ? 0 : 2;
  });
}

// Conditional replacements take turns on the target's folder with whoever holds
// its lock: the replacement waits while it is held, then goes ahead; a holder
// that keeps it past the wait costs the write, and the file stays as it was.
TEST_F(FileSystemTest, ConditionalReplacementWaitsForTheFoldersTurn) {
  struct Case {
    const char* name;
    std::chrono::milliseconds hold;
    ReplaceOutcome outcome;
    const char* content_after;
  };
  const std::vector<Case> cases = {
      {"released soon", std::chrono::milliseconds(200), ReplaceOutcome::Replaced, "migrated"},
      {"kept", std::chrono::milliseconds::zero(), ReplaceOutcome::Busy, "read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir.path() / "t.json";
    put(target, "read");
    auto holder = hold_folder(dir.path(), target, "read", c.hold);
    ASSERT_NE(holder, nullptr);

    auto result = real_.replace_if_unchanged(target, "migrated", "read");
    ASSERT_TRUE(result) << result.error().diagnostic();
    EXPECT_EQ(result->outcome, c.outcome);
    if (c.hold != std::chrono::milliseconds::zero()) {
      EXPECT_EQ(holder->wait_for(std::chrono::minutes(1)), exited(0)) << "the file changed while the lock was held";
    }
    EXPECT_EQ(read_file(target), c.content_after);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"t.json"}) << "no temporary directory is left";
  }
}

// A folder its owner may write in but not read: its lock cannot be taken, so no
// process has a turn there, and the replacement goes ahead as a lone one would.
TEST_F(FileSystemTest, ConditionalReplacementInAFolderThatCannotBeLockedGoesAheadAlone) {
  TempDir dir;
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  const fs::path target = folder / "t.json";
  put(target, "read");
  // The superuser reads any folder: the case then runs as a user of its own.
  const bool as_root = ::geteuid() == 0;
  const uid_t user = test_support::unused_user_id();
  if (as_root) {
    if (auto closed = test_support::closed_to_other_users(dir.path())) {
      GTEST_SKIP() << *closed << " is closed to other users";
    }
    ASSERT_TRUE(test_support::give_to(dir.path(), user));
  }
  ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);
  auto status = run_in_child([&]() -> int {
    if (as_root) {
      CHILD_CHECK(test_support::drop_root_for(user));
    }
    CHILD_CHECK(::open(folder.c_str(), O_RDONLY | O_DIRECTORY) < 0 && errno == EACCES);
    auto result = real_.replace_if_unchanged(target, "migrated", "read");
    CHILD_CHECK(result && result->outcome == ReplaceOutcome::Replaced);
    return 0;
  });
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  EXPECT_EQ(status, exited(0));
  EXPECT_EQ(read_file(target), "migrated");
  EXPECT_EQ(entries(folder), std::vector<std::string>{"t.json"}) << "no temporary directory is left";
}

// The real file system with `before` run just before the replacement takes its
// turn, and a short wait for it.
class StepInBeforeTurnFs : public RealFileSystem {
 public:
  explicit StepInBeforeTurnFs(std::function<void()> before) : before_(std::move(before)) {}

 protected:
  tl::expected<platform::DirectoryLock, std::error_code> take_replace_turn(const fs::path& folder,
                                                                           std::chrono::milliseconds) const override {
    before_();
    return RealFileSystem::take_replace_turn(folder, std::chrono::milliseconds(200));
  }

 private:
  std::function<void()> before_;
};

// The turn is the one of the folder the write happens in, held since the write
// began, whatever the target's path names by then: the folder moved away, or
// swapped for another (with a file of its own), between the write and the turn,
// while a second process holds the lock of one of the two.
TEST_F(FileSystemTest, ConditionalReplacementTakesItsTurnInTheFolderItWritesIn) {
  struct Case {
    const char* name;
    bool new_folder_at_path;
    bool hold_new_folder;  // else the one the write happens in
    ReplaceOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"moved away, held", false, false, ReplaceOutcome::Busy},
      {"swapped, held", true, false, ReplaceOutcome::Busy},
      {"swapped, the new one held", true, true, ReplaceOutcome::Replaced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = dir.path() / "folder";
    const fs::path moved = dir.path() / "moved";
    fs::create_directory(folder);
    put(folder / "t.json", "read");
    std::unique_ptr<Child> holder;
    StepInBeforeTurnFs stepping([&] {
      fs::rename(folder, moved);
      if (c.new_folder_at_path) {
        fs::create_directory(folder);
        put(folder / "t.json", "read");
      }
      holder = test_support::hold_folder_lock(c.hold_new_folder ? folder : moved, [] {
        for (;;) ::pause();
        return 0;
      });
    });

    auto result = stepping.replace_if_unchanged(folder / "t.json", "migrated", "read");
    ASSERT_NE(holder, nullptr);
    ASSERT_TRUE(result) << result.error().diagnostic();
    EXPECT_EQ(result->outcome, c.outcome);
    EXPECT_EQ(read_file(moved / "t.json"), c.outcome == ReplaceOutcome::Replaced ? "migrated" : "read");
    EXPECT_EQ(entries(moved), std::vector<std::string>{"t.json"}) << "no temporary directory is left";
    if (c.new_folder_at_path) {
      EXPECT_EQ(read_file(folder / "t.json"), "read") << "the folder now at the path is not written";
      EXPECT_EQ(entries(folder), std::vector<std::string>{"t.json"});
    }
  }
}

// Another process saving the target in place: it opens the path (emptying the
// file at once when it truncates), writes its text, and, when it did not
// truncate, cuts the file to the text's length.
class InPlacePeer {
 public:
  explicit InPlacePeer(fs::path target) : target_(std::move(target)) {}
  InPlacePeer(const InPlacePeer&) = delete;
  InPlacePeer& operator=(const InPlacePeer&) = delete;
  ~InPlacePeer() { close(); }

  void open(bool truncate) {
    close();
    fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | (truncate ? O_TRUNC : 0));
    ASSERT_GE(fd_, 0);
  }
  void write(std::string_view text) {
    ASSERT_EQ(::pwrite(fd_, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    written_ = text.size();
  }
  void cut() { ASSERT_EQ(::ftruncate(fd_, static_cast<off_t>(written_)), 0); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void save(std::string_view text) {
    open(true);
    write(text);
    close();
  }
  // A save of the other kind: a whole new file renamed over the target.
  void save_by_rename(std::string_view text) const {
    const fs::path temp = target_.parent_path() / ".peer.tmp";
    put(temp, text);
    fs::rename(temp, target_);
  }

 private:
  fs::path target_;
  int fd_ = -1;
  std::size_t written_ = 0;
};

// A peer saving in place into the file at the path, at each point of the
// replacement (ours just swapped in, checked, swapped back out), by truncating
// then writing, or writing then cutting, or writing only once the replacement
// has returned into a file it opened before: a save written into the new file
// while it stood at the path is later than the one that came out, and stands
// (the replacement then tells Changed); one written into the file put back after
// it is later still. Nothing a peer saved is lost, and nothing temporary is left.
// Once the latest save stands at the path, no later step moves it away even for
// a moment (a watchdog ending there would leave an older save at the path), unless
// it landed between a check and the swap that the check let go ahead.
TEST_F(FileSystemTest, ASaveWrittenInPlaceIntoTheReplacingFileStands) {
  using Step = detail::ReplaceStep;
  using Action = std::function<void(InPlacePeer&)>;
  struct Case {
    const char* name;
    const char* before;  // "read" is the expected text; anything else a peer's save
    Action first;        // before the replacement starts
    std::vector<std::pair<std::pair<Step, int>, Action>> at;  // the n-th step of a kind
    Action after;                                             // once the replacement returned
    ReplaceOutcome outcome;
    const char* content_after;
    bool needs_open_writers_told = false;
  };
  const std::vector<Case> cases = {
      {"into ours as it lands", "read", {},
       {{{Step::Swapped, 1}, [](InPlacePeer& p) { p.save("peer"); }}}, {}, ReplaceOutcome::Changed, "peer"},
      {"opened with truncation as ours lands, written after", "read", {},
       {{{Step::Swapped, 1}, [](InPlacePeer& p) { p.open(true); }}},
       [](InPlacePeer& p) { p.write("peer"); }, ReplaceOutcome::Changed, "peer"},
      {"into ours before the check of the save that came out", "saved", {},
       {{{Step::Swapped, 1}, [](InPlacePeer& p) { p.save("peer"); }}}, {}, ReplaceOutcome::Changed, "peer"},
      {"into ours between the check and the swap back", "saved", {},
       {{{Step::Checked, 1}, [](InPlacePeer& p) { p.save("peer"); }}}, {}, ReplaceOutcome::Changed, "peer"},
      {"truncated before the swap back, written after it all", "saved", {},
       {{{Step::Checked, 1}, [](InPlacePeer& p) { p.open(true); }}},
       [](InPlacePeer& p) { p.write("peer"); }, ReplaceOutcome::Changed, "peer"},
      {"written before the swap back was checked, cut after it all", "saved", {},
       {{{Step::Checked, 1}, [](InPlacePeer& p) { p.open(false); }},
        {{Step::Swapped, 2}, [](InPlacePeer& p) { p.write("peer"); }}},
       [](InPlacePeer& p) { p.cut(); }, ReplaceOutcome::Changed, "peer"},
      {"into ours, then into the save put back", "saved", {},
       {{{Step::Checked, 1}, [](InPlacePeer& p) { p.save("first"); }},
        {{Step::Swapped, 2}, [](InPlacePeer& p) { p.save("second"); }}},
       {}, ReplaceOutcome::Changed, "second"},
      {"into ours, then renamed over the save put back", "saved", {},
       {{{Step::Checked, 1}, [](InPlacePeer& p) { p.save("first"); }},
        {{Step::Swapped, 2}, [](InPlacePeer& p) { p.save_by_rename("second"); }}},
       {}, ReplaceOutcome::Changed, "second"},
      {"renamed over ours before the swap back, then into the save put back", "saved", {},
       {{{Step::Checked, 1}, [](InPlacePeer& p) { p.save_by_rename("first"); }},
        {{Step::Swapped, 2}, [](InPlacePeer& p) { p.save("second"); }}},
       {}, ReplaceOutcome::Changed, "second"},
      {"into the file that came out, opened before the swap", "read", [](InPlacePeer& p) { p.open(false); },
       {{{Step::Swapped, 1}, [](InPlacePeer& p) { p.write("peer"); }}},
       [](InPlacePeer& p) { p.cut(); }, ReplaceOutcome::Changed, "peer"},
      // Writes that land only once the replacement has returned: the file they go
      // into is still open for writing when it would be dropped.
      {"into the file that came out, opened before the swap, written after it all", "read",
       [](InPlacePeer& p) { p.open(false); }, {},
       [](InPlacePeer& p) {
         p.write("peer");
         p.cut();
       },
       ReplaceOutcome::Changed, "peer", true},
      {"into ours, opened before the swap back, written after it all", "saved", {},
       {{{Step::Checked, 1}, [](InPlacePeer& p) { p.open(false); }}},
       [](InPlacePeer& p) {
         p.write("peer");
         p.cut();
       },
       ReplaceOutcome::Changed, "peer", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir.path() / "t.json";
    put(target, c.before);
    if (c.needs_open_writers_told && !platform::PinnedEntry::pin(target)->is_open_for_writing()) {
      std::printf("skipped \"%s\": this file system cannot tell open writers\n", c.name);
      continue;
    }
    InPlacePeer peer(target);
    if (c.first) c.first(peer);
    std::map<Step, int> seen;
    // What the path held after each step, once the latest save stood there after a
    // step that decides no swap.
    std::vector<std::string> since_latest;
    auto result = detail::replace_if_unchanged(
        target, "migrated", "read",
        [](const fs::path& folder, std::chrono::milliseconds wait) {
          return platform::DirectoryLock::take(folder, wait);
        },
        [&](Step step) {
          const int n = ++seen[step];
          for (const auto& [when, action] : c.at) {
            if (when == std::pair(step, n)) action(peer);
          }
          std::string now = read_file(target);
          if (!since_latest.empty() || (now == c.content_after && step != Step::Checked)) {
            since_latest.push_back(std::move(now));
          }
        });
    if (c.after) c.after(peer);
    peer.close();
    ASSERT_TRUE(result) << result.error().diagnostic();
    EXPECT_EQ(result->outcome, c.outcome);
    EXPECT_EQ(read_file(target), c.content_after);
    for (const std::string& held : since_latest) EXPECT_EQ(held, c.content_after) << "at a later step";
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"t.json"}) << "no temporary directory is left";
  }
}

TEST_F(FileSystemTest, AtomicWritesAreRefusedOnceTheExitCallbacksRan) {
  fs::path target = path("config.json");
  auto status = run_in_child([&] {
    if (!real_.write_file(target, "before", true)) return 1;
    // Registered after the layer's own callback, so it runs once writes are off.
    application::register_exit_callback([&] {
      auto refused = real_.write_file(target, "during exit", true);
      auto refused_new = real_.write_atomically_no_overwrite(path("other.json"), "x");
      bool ok = !refused && refused.error().kind() == FsErrorKind::AtomicWritesNotAllowed && !refused_new &&
                refused_new.error().kind() == FsErrorKind::AtomicWritesNotAllowed &&
                entries(dir_.path()) == std::vector<std::string>{"config.json"} && read_file(target) == "before" &&
                real_.write_file(target, "plain", false).has_value() && read_file(target) == "plain";
      application::end_process(ok ? 42 : 1);
    });
    application::exit_application(7);
  });
  EXPECT_EQ(status, exited(42));
}

TEST_F(FileSystemTest, PlainWritesRewriteInPlaceAndNeverCreate) {
  auto missing = real_.write_file(path("missing"), "x", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), FsErrorKind::Io);
  EXPECT_EQ(missing.error().os_error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(path("missing")));

  put(path("existing"), std::string(50000, 'o'));
  std::string content(20000, 'n');  // longer than one write chunk, shorter than the old content
  ASSERT_TRUE(real_.write_file(path("existing"), content, false));
  EXPECT_EQ(read_file(path("existing")), content);
}

TEST_F(FileSystemTest, ReadsCheckUtf8OnlyWhenAskedForText) {
  struct Case {
    std::string bytes;
    std::optional<std::size_t> invalid_at;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"plain {\"k\": 1}", std::nullopt},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt},
      {"\xff\xfe", 0},
      {"ab\xc0\x80", 2},              // overlong
      {"x\xed\xa0\x80", 1},           // surrogate
      {"\xf4\x90\x80\x80", 0},        // past U+10FFFF
      {"ok\xe2\x82", 2},              // cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    put(path("f"), c.bytes);
    auto bytes = real_.read_file(path("f"));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.bytes);
    auto text = real_.read_file_to_string(path("f"));
    if (c.invalid_at) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().kind(), FsErrorKind::Utf8);
      EXPECT_EQ(text.error().valid_up_to(), *c.invalid_at);
    } else {
      EXPECT_EQ(text, c.bytes);
    }
  }
  EXPECT_EQ(real_.read_file(path("absent")).error().kind(), FsErrorKind::Io);
  EXPECT_EQ(real_.read_file_to_string(dir_.path()).error().kind(), FsErrorKind::Io);
}

// A whole-file read judges what its one open found: a FIFO without writer, a
// device or anything past the cap fails at once.
TEST_F(FileSystemTest, WholeFileReadsRefuseWhatIsNoSmallRegularFile) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", path("zero"));
  fs::create_symlink(path("fifo"), path("to_fifo"));
  put(path("over"), std::string(kMaxReadFileBytes + 1, ' '));
  put(path("at_cap"), std::string(kMaxReadFileBytes, ' '));
  struct Case {
    std::string name;
    std::errc error;
  };
  const std::vector<Case> cases = {
      {"fifo", std::errc::invalid_argument},
      {"to_fifo", std::errc::invalid_argument},
      {"zero", std::errc::invalid_argument},
      {"over", std::errc::file_too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In a child, so that an open or a read that waits for ever fails the test
    // instead of hanging it.
    Child child([&] {
      auto check = [&](const FsError& error) {
        return error.kind() == FsErrorKind::Io && error.os_error() == std::make_error_code(c.error);
      };
      auto bytes = real_.read_file(path(c.name));
      auto text = real_.read_file_to_string(path(c.name));
      return !bytes && check(bytes.error()) && !text && check(text.error()) ? 0 : 1;
    });
    EXPECT_EQ(child.wait_for(std::chrono::seconds(60)), exited(0));
  }
  auto at_cap = real_.read_file_to_string(path("at_cap"));
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(at_cap->size(), kMaxReadFileBytes);
}

TEST_F(FileSystemTest, CreateMoveCopyAndRemoveKeepTheirReplacingRules) {
  ASSERT_TRUE(real_.create_file(path("new")));
  EXPECT_EQ(read_file(path("new")), "");
  put(path("kept"), "content");
  auto again = real_.create_file(path("kept"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::file_exists);
  EXPECT_EQ(read_file(path("kept")), "content");

  // A move never replaces; a copy always does.
  auto blocked = real_.move_file(path("new"), path("kept"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), FsErrorKind::Io);
  EXPECT_EQ(read_file(path("kept")), "content");
  ASSERT_TRUE(real_.move_file(path("new"), path("moved")));
  EXPECT_FALSE(fs::exists(path("new")));
  ASSERT_TRUE(real_.copy_file(path("kept"), path("moved")));
  EXPECT_EQ(read_file(path("moved")), "content");

  EXPECT_EQ(real_.remove_file(path("absent")).error().kind(), FsErrorKind::Io);
  EXPECT_TRUE(real_.remove_file_if_exists(path("absent")));
  EXPECT_TRUE(real_.remove_file_if_exists(path("no-dir/absent")));
  EXPECT_TRUE(real_.remove_file_if_exists(path("kept/below-a-file")));
  ASSERT_TRUE(real_.remove_file_if_exists(path("kept")));
  EXPECT_FALSE(fs::exists(path("kept")));
  fs::create_directory(path("dir"));
  EXPECT_EQ(real_.remove_file_if_exists(path("dir")).error().kind(), FsErrorKind::Io);

  ASSERT_TRUE(real_.create_dir_all(path("a/b/c")));
  EXPECT_TRUE(real_.create_dir_all(path("a/b/c")));
  EXPECT_EQ(real_.create_dir_all(path("moved/x")).error().kind(), FsErrorKind::Io);
}

TEST_F(FileSystemTest, ModifiedTimeIsTheFilesLastWriteTimeAndFailsOnDirectories) {
  put(path("f"), "x");
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(30);
  fs::last_write_time(path("f"), when);
  auto time = real_.modified_time(path("f"));
  ASSERT_TRUE(time);
  EXPECT_EQ(*time, std::chrono::file_clock::to_sys(when));
  EXPECT_EQ(real_.modified_time(dir_.path()).error().kind(), FsErrorKind::Io);
  EXPECT_EQ(real_.modified_time(path("absent")).error().kind(), FsErrorKind::Io);
}

TEST_F(FileSystemTest, OverridesReplaceOnlyTheExecutablePathAndConfigDirectory) {
  EXPECT_EQ(real_.executable_path(), fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(real_.product_dir_name(), "Quorent");

  OverridableFileSystem overridden(fs::path("/opt/exe"), fs::path("/cfg/Quorent"));
  EXPECT_EQ(overridden.executable_path(), fs::path("/opt/exe"));
  EXPECT_EQ(overridden.config_dir(), fs::path("/cfg/Quorent"));
  auto moved = overridden.with_exe_path("/other/exe");
  EXPECT_EQ(moved->executable_path(), fs::path("/other/exe"));
  EXPECT_EQ(moved->config_dir(), fs::path("/cfg/Quorent"));

  auto from_real = real_.with_exe_path("/third/exe");
  EXPECT_EQ(from_real->executable_path(), fs::path("/third/exe"));
  OverridableFileSystem nothing(std::nullopt, std::nullopt);
  EXPECT_EQ(nothing.executable_path(), *real_.executable_path());
  ASSERT_TRUE(overridden.write_atomically_no_overwrite(path("through"), "forwarded"));
  EXPECT_EQ(overridden.read_file_to_string(path("through")), "forwarded");
}

TEST(FsErrorTest, DiagnosticsNameTheKindAndPayload) {
  EXPECT_EQ(FsError(FsErrorKind::NoConfigDir).diagnostic(), "NoConfigDir");
  EXPECT_EQ(FsError(FsErrorKind::AtomicWritesNotAllowed).diagnostic(), "AtomicWritesNotAllowed");
  EXPECT_EQ(FsError::io(std::make_error_code(std::errc::no_such_file_or_directory)).diagnostic(),
            "Io(No such file or directory (os error 2))");
  EXPECT_EQ(FsError::atomic_writes(AtomicWriteFault::User, std::make_error_code(std::errc::no_space_on_device))
                .diagnostic(),
            "AtomicWrites(User(No space left on device (os error 28)))");
  EXPECT_EQ(FsError::msg("Io(\"x\")").diagnostic(), "Msg(\"Io(\\\"x\\\")\")");
  EXPECT_EQ(FsError::utf8({'s', 'e', 'c', 0xff}, 3).diagnostic(), "Utf8(invalid utf-8 sequence at byte 3 of 4)");
}

}  // namespace
}  // namespace quorent::mock_fs
