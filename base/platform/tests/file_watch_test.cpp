#include "platform/file_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/temp_env.h"

namespace quorent::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = FileWatchEventKind;

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class FileWatchTest : public ::testing::Test {
 protected:
  void start(std::initializer_list<fs::path> paths) {
    FileWatchChannel channel = file_watch_channel();
    receiver.emplace(std::move(channel.receiver));
    auto created = FileWatcher::create(std::move(channel.sender), 100ms);
    ASSERT_TRUE(created.has_value()) << created.error().debug();
    watcher.emplace(std::move(*created));
    for (const fs::path& path : paths) ASSERT_TRUE(watcher->watch(path).has_value()) << path;
  }

  // Every event until the watcher has been quiet for a while (well past the delay).
  std::vector<FileWatchEvent> settle() {
    std::vector<FileWatchEvent> events;
    while (auto event = receiver->recv_for(600ms)) events.push_back(std::move(*event));
    return events;
  }

  // Waits (at most five seconds) for an event of `kind` (about `path` when given);
  // returns what came before it too.
  std::vector<FileWatchEvent> until(Kind kind, const std::optional<fs::path>& path = std::nullopt) {
    std::vector<FileWatchEvent> events;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto event = receiver->recv_for(100ms);
      if (!event) continue;
      events.push_back(std::move(*event));
      if (events.back().kind == kind && (!path || events.back().paths == std::vector<fs::path>{*path})) return events;
    }
    ADD_FAILURE() << "no event of the awaited kind";
    return events;
  }

  static std::vector<std::string> debug_forms(const std::vector<FileWatchEvent>& events) {
    std::vector<std::string> forms;
    for (const auto& event : events) forms.push_back(event.debug());
    return forms;
  }

  test_support::TempDir scratch;
  const fs::path dir = scratch.path();
  const fs::path config = scratch.write("config.json", "{}");
  std::optional<FileWatchReceiver> receiver;
  std::optional<FileWatcher> watcher;
};

TEST_F(FileWatchTest, RenameOverTheFileIsSeenAsRenameOntoIt) {
  start({config});
  write_text(dir / "config.json.tmp", "{\"a\":1}");
  fs::rename(dir / "config.json.tmp", config);
  auto events = settle();
  // The temporary name is not watched, but the move names both ends.
  EXPECT_EQ(debug_forms(events),
            std::vector<std::string>{"Rename(\"" + (dir / "config.json.tmp").string() + "\", \"" + config.string() + "\")"});
}

TEST_F(FileWatchTest, MoveFromAnUnwatchedDirectoryIsACreation) {
  // How the file layer's atomic write lands: from a temporary directory beside it.
  fs::create_directory(dir / "tmp");
  start({config, dir});
  write_text(dir / "tmp" / "new", "{}");
  fs::rename(dir / "tmp" / "new", config);
  auto events = settle();
  ASSERT_EQ(events.size(), 1u) << testing::PrintToString(debug_forms(events));
  EXPECT_EQ(events[0].debug(), "Create(\"" + config.string() + "\")");
}

TEST_F(FileWatchTest, DeleteAndRecreateAreBothSeen) {
  start({config});
  fs::remove(config);
  auto removal = until(Kind::Remove);
  ASSERT_GE(removal.size(), 2u);
  EXPECT_EQ(removal.front().kind, Kind::NoticeRemove);
  EXPECT_EQ(removal.back().paths, std::vector<fs::path>{config});

  write_text(config, "{}");
  auto creation = until(Kind::Create);
  EXPECT_EQ(creation.back().paths, std::vector<fs::path>{config});
  // The file was watched through its directory, so the new file is still watched.
  write_text(config, "{\"b\":2}");
  EXPECT_EQ(until(Kind::Write).back().paths, std::vector<fs::path>{config});
}

TEST_F(FileWatchTest, ABurstOfRemovalsGivesOneNoticeAndOneSettledEvent) {
  start({config, dir});
  // A peer deleting and creating the file again as fast as it can.
  long saves = 0;
  for (auto end = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < end; ++saves) {
    ::unlink(config.c_str());
    write_text(config, "{}");
  }
  ASSERT_GT(saves, 100);
  auto events = settle();
  // One notice at the start and the settled write at the end (lost events may add a
  // rescan); a peer held up longer than the delay on a busy machine splits the burst,
  // hence a little room. Each removal used to bring a notice of its own.
  std::erase_if(events, [](const FileWatchEvent& e) { return e.kind == Kind::Rescan; });
  ASSERT_GE(events.size(), 2u);
  EXPECT_LE(events.size(), 6u) << saves << " saves: " << testing::PrintToString(debug_forms(events));
  EXPECT_EQ(events.front().debug(), "NoticeRemove(\"" + config.string() + "\")");
  EXPECT_EQ(events.back().debug(), "Write(\"" + config.string() + "\")");
}

TEST_F(FileWatchTest, AFolderThatGoesAwayIsWatchedAgainWhenItIsBack) {
  const fs::path folder = dir / "outer" / "Quorent";
  const fs::path file = folder / "config.json";
  fs::create_directories(folder);
  write_text(file, "{}");
  start({file, folder});
  struct Case {
    const char* name;
    std::function<void()> lose;
  };
  const std::vector<Case> cases{
      {"removed", [&] { fs::remove_all(folder); }},
      {"parent removed", [&] { fs::remove_all(folder.parent_path()); }},
      {"moved away", [&] { fs::rename(folder, dir / "moved"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.lose();
    until(Kind::Remove);
    settle();
    fs::create_directories(folder);
    write_text(file, "{\"back\":1}");
    until(Kind::Create, file);
    settle();
    // Watched for good, and only there: the moved folder is no longer reported.
    if (fs::exists(dir / "moved")) write_text(dir / "moved" / "config.json", "{\"old\":1}");
    write_text(file, "{\"again\":1}");
    auto events = settle();
    ASSERT_FALSE(events.empty());
    for (const auto& event : events) EXPECT_EQ(event.paths, (std::vector<fs::path>{file})) << event.debug();
    fs::remove_all(dir / "moved");
  }
}

// The inotify watches this process holds, from the kernel's own account of them.
int inotify_watches() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error).native() != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) count += line.rfind("inotify wd:", 0) == 0;
  }
  return count;
}

bool names_file_as_saved(const std::vector<FileWatchEvent>& events, const fs::path& file) {
  return std::any_of(events.begin(), events.end(), [&](const FileWatchEvent& e) {
    return (e.kind == Kind::Create || e.kind == Kind::Write) && e.paths == std::vector<fs::path>{file};
  });
}

TEST_F(FileWatchTest, TheFolderNowAtThePathIsTheOneWatched) {
  // A folder above the watched one's parent too, so that a change further up than
  // inotify tells of can be made.
  const fs::path top = dir / "top";
  const fs::path folder = top / "outer" / "Quorent";
  const fs::path file = folder / "config.json";
  const fs::path other = dir / "other";
  fs::create_directories(folder);
  fs::create_directories(other);
  write_text(file, "{}");
  start({file, folder});
  int held = -1;
  struct Case {
    const char* name;
    std::function<void()> change;
    // Where the folder watched before the change now is, if anywhere.
    fs::path left;
  };
  const std::vector<Case> cases{
      {"swapped for a symbolic link and back",
       [&] {
         fs::rename(folder, dir / "real");
         fs::create_directory_symlink(other, folder);
         settle();
         fs::remove(folder);
         fs::rename(dir / "real", folder);
       },
       other},
      {"swapped for a symbolic link to its own parent and back",
       [&] {
         fs::rename(folder, dir / "real");
         fs::create_directory_symlink(".", folder);
         settle();
         fs::remove(folder);
         fs::rename(dir / "real", folder);
       },
       top / "outer"},
      {"removed while a file inside is open, and made again",
       [&] {
         // An open file pins the removed folder: the kernel tells of the folder's own
         // removal only once the file is closed.
         fs::create_directories(folder / "monitoring");
         held = ::open((folder / "monitoring" / "watchdog.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_GE(held, 0);
         fs::remove_all(folder);
         fs::create_directories(folder / "monitoring");
       },
       {}},
      {"parent moved away and made again",
       [&] {
         fs::rename(top / "outer", dir / "outer.old");
         fs::create_directories(folder);
       },
       dir / "outer.old" / "Quorent"},
      {"a folder further up moved away and made again",
       [&] {
         fs::rename(top, dir / "top.old");
         fs::create_directories(folder);
         // Nothing watched was moved itself, so only a look at the path tells.
         EXPECT_TRUE(watcher->recheck());
       },
       dir / "top.old" / "outer" / "Quorent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    write_text(file, "{\"saved\":1}");
    auto events = settle();
    EXPECT_TRUE(names_file_as_saved(events, file)) << testing::PrintToString(debug_forms(events));
    // Only there: the folder left behind is no longer reported.
    if (!c.left.empty()) {
      write_text(c.left / "config.json", "{\"left\":1}");
      events = settle();
      EXPECT_TRUE(events.empty()) << testing::PrintToString(debug_forms(events));
    }
    if (held >= 0) ::close(std::exchange(held, -1));
    EXPECT_FALSE(watcher->recheck());
  }
  write_text(file, "{\"last\":1}");
  EXPECT_TRUE(names_file_as_saved(settle(), file));
  // The folder and its parent; nothing kept on the folders left behind.
  EXPECT_EQ(inotify_watches(), 2);
}

TEST_F(FileWatchTest, ChurnOnThePathCostsNoWatchAndTheLastFolderIsWatched) {
  const fs::path folder = dir / "outer" / "Quorent";
  const fs::path file = folder / "config.json";
  fs::create_directories(folder);
  fs::create_directories(dir / "other");
  write_text(file, "{}");
  start({file, folder});
  // A peer deleting, moving and swapping the folder for a link as fast as it can.
  for (int i = 0; i < 300; ++i) {
    std::error_code ignored;
    switch (i % 3) {
      case 0: fs::remove_all(folder, ignored); break;
      case 1: fs::rename(folder, dir / "moved", ignored); break;
      case 2: fs::remove(folder, ignored); fs::create_directory_symlink(dir / "other", folder, ignored); break;
    }
    fs::remove_all(dir / "moved", ignored);
    if (i % 3 != 1) fs::create_directories(folder, ignored);
  }
  fs::remove(folder);
  fs::create_directories(folder);
  settle();
  write_text(file, "{\"last\":1}");
  EXPECT_TRUE(names_file_as_saved(settle(), file));
  EXPECT_EQ(inotify_watches(), 2);
}

TEST_F(FileWatchTest, InPlaceWritesGiveOneNoticeAndOneSettledWrite) {
  start({config});
  int fd = ::open(config.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(::write(fd, "{}  ", 4), 4);
    std::this_thread::sleep_for(20ms);
  }
  ::close(fd);
  auto events = settle();
  ASSERT_EQ(events.size(), 2u) << testing::PrintToString(debug_forms(events));
  EXPECT_EQ(events[0].debug(), "NoticeWrite(\"" + config.string() + "\")");
  EXPECT_EQ(events[1].debug(), "Write(\"" + config.string() + "\")");
}

TEST_F(FileWatchTest, SettledWriteWaitsForTheQuietDelay) {
  start({config});
  // Read before the write: read after it, a busy machine could hold this thread long
  // enough between the two that the watcher's quiet time had partly passed.
  const auto before = std::chrono::steady_clock::now();
  write_text(config, "1");
  until(Kind::Write);
  // A lower bound only: the write cannot be reported before the path was quiet.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 99ms);
}

TEST_F(FileWatchTest, OtherEntriesOfTheDirectoryAreReportedOnlyWhenTheDirectoryIsWatched) {
  start({config});
  write_text(dir / "last_heartbeat", "");
  EXPECT_TRUE(settle().empty());

  ASSERT_TRUE(watcher->watch(dir).has_value());
  write_text(dir / "last_heartbeat", "x");
  auto events = settle();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().paths, std::vector<fs::path>{dir / "last_heartbeat"});
}

TEST_F(FileWatchTest, ChmodIsReported) {
  start({config});
  fs::permissions(config, fs::perms::owner_read, fs::perm_options::replace);
  auto events = settle();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].debug(), "Chmod(\"" + config.string() + "\")");
}

TEST_F(FileWatchTest, LostEventsAreReportedAsRescan) {
  // Hold the watcher's thread in its handler so that the kernel queue overflows.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> rescanned{false};
  std::atomic<int> handled{0};
  auto created = FileWatcher::create(
      [&, released](FileWatchEvent event) {
        if (handled++ == 0) released.wait();
        if (event.kind == Kind::Rescan) rescanned = true;
      },
      100ms);
  ASSERT_TRUE(created.has_value());
  ASSERT_TRUE(created->watch(dir).has_value());
  write_text(dir / "a", "");
  while (handled.load() == 0) std::this_thread::sleep_for(1ms);
  // Alternating names so that the kernel cannot merge neighbouring records; more
  // than the default queue limit of 16384.
  write_text(dir / "b", "");
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  int limit = 16384;
  limit_file >> limit;
  for (int i = 0; i <= limit; ++i) {
    ::chmod((dir / (i % 2 ? "a" : "b")).c_str(), i % 4 < 2 ? 0600 : 0644);
  }
  release.set_value();
  for (int i = 0; i < 500 && !rescanned; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(rescanned);
}

TEST_F(FileWatchTest, RefusesWhatIsNeitherFileNorDirectory) {
  start({});
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const fs::path& bad : {dir / "missing", dir / "missing" / "deeper", dir / "fifo"}) {
    auto result = watcher->watch(bad);
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_EQ(result.error().kind, FileWatchErrorKind::PathNotFound);
    EXPECT_EQ(result.error().text(), "Input watch path is neither a file nor a directory.");
    EXPECT_EQ(result.error().debug(), "Generic(\"Input watch path is neither a file nor a directory.\")");
  }
}

// An entry is followed in its folder whatever stands at its name: a save renamed
// over it is seen, and so is the entry found in a folder made again at the path.
TEST_F(FileWatchTest, AnEntryIsWatchedWhateverStandsAtItsName) {
  const fs::path folder = dir / "folder";
  const fs::path entry = folder / "config.json";
  const std::vector<std::pair<const char*, std::function<void()>>> plants{
      {"nothing", [] {}},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); }},
      {"a dangling symlink", [&] { fs::create_symlink(dir / "nowhere", entry); }},
      {"a symlink loop", [&] { fs::create_symlink(entry.filename(), entry); }},
  };
  for (const auto& [name, plant] : plants) {
    SCOPED_TRACE(name);
    fs::remove_all(folder);
    fs::create_directory(folder);
    plant();
    start({});
    ASSERT_TRUE(watcher->watch_entry(entry).has_value());
    write_text(folder / "next", "{}");
    fs::rename(folder / "next", entry);
    EXPECT_EQ(debug_forms(settle()),
              std::vector<std::string>{"Rename(\"" + (folder / "next").string() + "\", \"" + entry.string() + "\")"});

    // Made again with the entry in it before the watch is back on it.
    fs::rename(folder, dir / "old");
    fs::create_directory(folder);
    write_text(entry, "{}");
    // Seen as made, or as replaced when its removal is still pending.
    std::optional<Kind> last;
    for (const auto& event : settle()) {
      if (event.paths == std::vector<fs::path>{entry}) last = event.kind;
    }
    EXPECT_TRUE(last == Kind::Create || last == Kind::Write);
    fs::remove_all(dir / "old");
  }
  // The folder itself must be there.
  auto refused = watcher->watch_entry(dir / "missing" / "config.json");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, FileWatchErrorKind::PathNotFound);
}

TEST_F(FileWatchTest, DroppingTheWatcherClosesTheChannel) {
  start({config});
  watcher.reset();
  EXPECT_FALSE(receiver->recv().has_value());
}

TEST(FileWatchEventDebug, Forms) {
  EXPECT_EQ((FileWatchEvent{Kind::Rename, {"/a/old", "/a/new"}, std::nullopt}).debug(), R"(Rename("/a/old", "/a/new"))");
  EXPECT_EQ((FileWatchEvent{Kind::Rescan, {}, std::nullopt}).debug(), "Rescan");
  EXPECT_EQ((FileWatchEvent{Kind::Write, {"/a/\"q\""}, std::nullopt}).debug(), R"(Write("/a/\"q\""))");
  FileWatchEvent error{Kind::Error, {}, FileWatchError{FileWatchErrorKind::Io, std::make_error_code(std::errc::no_space_on_device)}};
  EXPECT_EQ(error.debug(), "Error(Io(No space left on device (os error 28)), None)");
  EXPECT_EQ((FileWatchError{FileWatchErrorKind::Wakeup, {}}).text(), "Failed to create wakeup semaphore.");
}

}  // namespace
}  // namespace quorent::platform
