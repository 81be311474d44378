/*
 * Checks FilesWatcher and LastSeen against files in a temporary folder: a path is watched once
 * however its separators are written, its age comes from the file's modification time while it
 * exists and from when it was last found once it is gone, and unwatching forgets the entry and
 * deletes only what was watched. The log lines checked come from a LogCapture cleared just before
 * the step that should write them.
 */
#include "watchdog_server/files_watcher.h"

#include <thread>

#include <gtest/gtest.h>

#include "test_support/log_capture.h"
#include "test_support/temp_env.h"
#include "test_util.h"

namespace quorent::watchdog_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::LogCapture;
using test_support::TempDir;
using testing::set_modified_relative;

constexpr std::string_view kTarget = "watchdog_server::files_watcher";

TEST(FilesWatcher, WatchesAPathOnceByComponents) {
  TempDir dir;
  FilesWatcher watcher;
  auto file = dir.touch("42-Quorent.exe");
  EXPECT_TRUE(watcher.watch_file(file));
  const WatchedFile before = *watcher.find(file);
  EXPECT_EQ(before.last_seen, before.watched_since);
  // The same file named with a doubled separator is not a second entry, and does not move the
  // first entry's watched_since.
  EXPECT_FALSE(watcher.watch_file(fs::path(dir.path().string() + "//42-Quorent.exe")));
  EXPECT_EQ(watcher.find(file)->watched_since, before.watched_since);
  EXPECT_EQ(watcher.size(), 1u);
}

TEST(FilesWatcher, AgeOfTheFileFromItsModificationTime) {
  TempDir dir;
  FilesWatcher watcher;
  auto file = dir.touch("42-Quorent.exe");
  EXPECT_TRUE(watcher.file_last_seen(file).is_never());
  watcher.watch_file(file);

  struct Case {
    std::chrono::seconds offset;
    std::int64_t min_seconds;
    std::int64_t max_seconds;
  };
  // Upper bounds leave room for a slow machine between setting the time and reading it.
  const Case cases[] = {{-100s, 100, 160}, {-1s, 1, 60}, {0s, 0, 60}, {3600s, 0, 0}};
  for (const auto& c : cases) {
    set_modified_relative(file, c.offset);
    auto seen = watcher.file_last_seen(file);
    ASSERT_FALSE(seen.is_never());
    EXPECT_GE(*seen.whole_seconds(), c.min_seconds) << c.offset.count();
    EXPECT_LE(*seen.whole_seconds(), c.max_seconds) << c.offset.count();
  }
  // A future time is "just touched", never a negative age.
  set_modified_relative(file, 3600s);
  // A time an hour in the future compares equal to an age of exactly zero.
  EXPECT_EQ(watcher.file_last_seen(file), LastSeen::before(0ns));
}

TEST(FilesWatcher, DeletedFileAgesFromWhenItWasLastFound) {
  TempDir dir;
  FilesWatcher watcher;
  auto file = dir.touch("42-Quorent.exe");
  set_modified_relative(file, -1000s);
  watcher.watch_file(file);
  ASSERT_GE(*watcher.file_last_seen(file).whole_seconds(), 1000);
  auto found_at = watcher.find(file)->last_seen;

  fs::remove(file);
  // Cleared here so the debug line checked below can only come from the reads of the removed file.
  LogCapture::install().clear();
  std::this_thread::sleep_for(20ms);
  auto first = watcher.file_last_seen(file);
  std::this_thread::sleep_for(20ms);
  auto second = watcher.file_last_seen(file);
  // Not the file's old age, and not fresh either: the time since it was last found.
  EXPECT_LT(*first.whole_seconds(), 1000);
  // At least the 20 ms slept since removal, and growing with the second read, so the age keeps
  // counting from the stored last_seen.
  EXPECT_GE(first.age(), 20ms);
  EXPECT_GT(second.age(), first.age());
  // A failed look leaves last_seen where the last successful one put it.
  EXPECT_EQ(watcher.find(file)->last_seen, found_at);
  EXPECT_TRUE(LogCapture::install().contains(
      log::Level::Debug, kTarget,
      "could not get last modified on " + file.string() +
          ": watchdog client failed with error: No such file or directory"));
}

TEST(FilesWatcher, UnwatchForgetsAndDeletes) {
  TempDir dir;
  FilesWatcher watcher;
  auto watched = dir.touch("1-Quorent.exe");
  auto vanished = dir.touch("2-Quorent.exe");
  auto unwatched = dir.touch("3-Quorent.exe");
  watcher.watch_file(watched);
  watcher.watch_file(vanished);
  fs::remove(vanished);
  LogCapture::install().clear();

  watcher.unwatch_file(watched);
  // A watched file already gone is only logged at trace level.
  watcher.unwatch_file(vanished);
  // A file never watched is left on disk.
  watcher.unwatch_file(unwatched);

  EXPECT_FALSE(fs::exists(watched));
  EXPECT_TRUE(fs::exists(unwatched));
  EXPECT_EQ(watcher.size(), 0u);
  EXPECT_TRUE(watcher.file_last_seen(watched).is_never());
  EXPECT_TRUE(LogCapture::install().contains(log::Level::Trace, kTarget,
                                      "path " + vanished.string() + " not exists but file was watched"));
}

TEST(FilesWatcher, UnwatchOfALinkRemovesTheLinkOnly) {
  TempDir dir;
  TempDir outside;
  auto target = outside.touch("victim");
  auto link = dir.path() / "1-Quorent.exe";
  fs::create_symlink(target, link);
  FilesWatcher watcher;
  watcher.watch_file(link);
  watcher.unwatch_file(link);
  // symlink_status, so the link itself must be gone, not just its target unreachable.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(target));
}

TEST(LastSeen, DebugFormAndWholeSeconds) {
  EXPECT_EQ(LastSeen::never().debug_form(), "Never");
  EXPECT_EQ(LastSeen::never().whole_seconds(), std::nullopt);
  auto seen = LastSeen::before(12s + 345ns);
  EXPECT_EQ(seen.debug_form(), "Before(Duration { secs: 12, nanos: 345 })");
  EXPECT_EQ(seen.whole_seconds(), 12);
  // Whole seconds truncate: 999 ms gives 0, and 12 s plus 345 ns gives 12.
  EXPECT_EQ(LastSeen::before(999ms).whole_seconds(), 0);
}

}  // namespace
}  // namespace quorent::watchdog_server
