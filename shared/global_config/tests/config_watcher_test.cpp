#include "global_config/config_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "analytics_event/registry.h"
#include "global_config/lifecycle.h"
#include "global_config/observer.h"
#include "test_support/child_process.h"
#include "test_support/fresh_process.h"
#include "test_support/log_capture.h"
#include "test_support/other_user.h"
#include "test_support/temp_dir.h"
#include "test_support/temp_env.h"

namespace quorent::global_config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr std::string_view kTarget = "global_config::global_config";

std::string record_text(const std::string& guuid) {
  GlobalConfig config;
  config.creation_time = json::DateTime::from_unix(1'700'000'000);
  config.guuid = guuid;
  return *global_config_to_pretty_json(config);
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Waits (bounded) until `done` holds.
template <typename F>
bool eventually(F done) {
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

int thread_count() {
  int count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (dirent* task = ::readdir(tasks)) count += task->d_name[0] != '.';
    ::closedir(tasks);
  }
  return count;
}

int threads_named(std::string_view name) {
  int count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (dirent* task = ::readdir(tasks)) {
      std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
      std::string text;
      if (std::getline(comm, text) && text == name) ++count;
    }
    ::closedir(tasks);
  }
  return count;
}

// The shared configuration is process-wide: loaded once, watched by a thread for the
// rest of the process.
TEST(SharedConfiguration, TwoFirstTouchesLoadOnceAndAnEventDuringTheLoadWaitsForIt) {
  test_support::in_fresh_process([] {
    test_support::IsolatedHome home;
    home.env().set("GITPOD_REPO_ROOT", "test");  // no welcome page
    const fs::path dir = home.config_location() / "Quorent";
    fs::create_directories(dir);
    write_text(dir / "quorent_config.json", record_text("on disk"));

    std::barrier start(2);
    SharedGlobalConfig touched;
    JsonMap enriched = JsonMap::object();
    std::thread first([&] {
      start.arrive_and_wait();
      touched = GLOBAL_CONFIG();
    });
    std::thread second([&] {
      start.arrive_and_wait();
      // What the send loop does for an event: the observer's properties.
      global_config_properties(enriched, JsonMap::object());
    });
    first.join();
    second.join();
    EXPECT_EQ(touched, GLOBAL_CONFIG());
    EXPECT_EQ(enriched["guuid"], "on disk");
    int observers = 0;
    for (const auto& observer : analytics_event::registry_snapshot().observers) {
      if (observer->name() == "Global Config") ++observers;
    }
    EXPECT_EQ(observers, 1);
    EXPECT_TRUE(GLOBAL_CONFIG()->read()->observed);
    // The watcher is running on the loaded state.
    write_text(dir / "quorent_config.json", record_text("saved later"));
    EXPECT_TRUE(eventually([&] { return global_config_snapshot()->guuid == "saved later"; }));
  });
}

// The real file system in a given configuration folder. Every read of the
// configuration file asks for the folder once, so this also counts re-reads, and a
// test can hold a read in progress.
class WatchedFileSystem final : public mock_fs::RealFileSystem {
 public:
  explicit WatchedFileSystem(fs::path dir) : dir_(std::move(dir)) {}

  mock_fs::FsResult<fs::path> config_dir() const override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++asked_;
    if (held_) {
      inside_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, 60s, [&] { return !held_; });
      inside_ = false;
    }
    return dir_;
  }

  int reads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }
  // From now on a read stops until `release`.
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  bool wait_until_held_inside() const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return inside_; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }

 private:
  fs::path dir_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int asked_ = 0;
  mutable bool inside_ = false;
  bool held_ = false;
};

// Each case runs in a process of its own: a watch's thread runs for the rest of its
// process and would go on logging what later cases do to their folders. The folder
// is the test's, shared with that process and removed after it.
class ConfigWatcherTest : public test_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Three levels below the temporary folder, so that a test can remove or move its
    // parent and the folder above that too.
    folder = fs::canonical(dir());
    config_path = folder / "top" / "home" / "Quorent" / "quorent_config.json";
    config_dir = config_path.parent_path();
    files = std::make_shared<WatchedFileSystem>(config_dir);
    logs.clear();
    fs::create_directories(config_dir);
    write_text(config_path, record_text("first"));
  }

  SharedGlobalConfig unwatched_state(bool fault) {
    GlobalConfigState state;
    state.config = std::make_shared<const GlobalConfig>(*global_config_from_str(record_text("first")));
    state.fs = files;
    state.fault = fault;
    if (fault) state.load_error = "Serialization(...)";
    return std::make_shared<GlobalConfigLock>(std::move(state));
  }

  // Watched as the load leaves a record read from the file at the path.
  SharedGlobalConfig watched_state(bool fault) {
    SharedGlobalConfig shared = unwatched_state(fault);
    auto stamp = files->file_stamp(config_path);
    watch_config_file(shared, stamp ? std::optional(*stamp) : std::nullopt);
    return shared;
  }

  static std::optional<std::string> guuid(const SharedGlobalConfig& state) { return state->read()->config->guuid; }

  bool logged(std::string_view prefix) const {
    for (const auto& line : logs.lines_of(kTarget)) {
      if (line.message.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  // Polls until the number of re-reads has not moved for a while; the final count.
  std::optional<int> settled_reads() const {
    int last = files->reads();
    auto still_since = std::chrono::steady_clock::now();
    for (auto deadline = still_since + 30s; std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(50ms);
      if (int now = files->reads(); now != last) {
        last = now;
        still_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - still_since > 1500ms) {
        return last;
      }
    }
    return std::nullopt;
  }

  test_support::LogCapture& logs = test_support::LogCapture::install();
  fs::path folder;
  fs::path config_path;
  fs::path config_dir;
  std::shared_ptr<WatchedFileSystem> files;
};

// How the file layer's atomic write lands: written in a temporary folder inside the
// configuration folder, then renamed over the file.
void save_through_temporary_folder(const fs::path& config_path, std::string_view text) {
  const fs::path folder = config_path.parent_path() / ".tmpXYZ";
  fs::create_directories(folder);
  write_text(folder / "next", text);
  fs::rename(folder / "next", config_path);
  fs::remove(folder);
}

TEST_F(ConfigWatcherTest, FollowsSavesAndKeepsTheRecordThroughBrokenOnes) {
  test_support::in_fresh_process([&] {
    SharedGlobalConfig state = watched_state(/*fault=*/true);
    save_through_temporary_folder(config_path, record_text("from a temporary folder"));
    EXPECT_TRUE(eventually([&] { return guuid(state) == "from a temporary folder"; }));

    // A peer saving through a temporary file renamed over the configuration.
    write_text(config_dir / "quorent_config.json.tmp", record_text("renamed"));
    fs::rename(config_dir / "quorent_config.json.tmp", config_path);
    EXPECT_TRUE(eventually([&] { return guuid(state) == "renamed"; }));
    // A good re-read never clears the fault of the load.
    EXPECT_TRUE(state->read()->fault);
    EXPECT_EQ(state->read()->load_error, "Serialization(...)");

    // A broken save keeps the record in force.
    write_text(config_dir / "broken.tmp", "{\"guuid\": ");
    fs::rename(config_dir / "broken.tmp", config_path);
    EXPECT_TRUE(eventually([&] { return logged("Could not refresh config: Serialization("); }));
    EXPECT_EQ(guuid(state), "renamed");

    // Deleted, then created again.
    logs.clear();
    fs::remove(config_path);
    EXPECT_TRUE(eventually([&] { return logged("Could not refresh config: Fs("); }));
    EXPECT_EQ(guuid(state), "renamed");
    write_text(config_path, record_text("recreated"));
    EXPECT_TRUE(eventually([&] { return guuid(state) == "recreated"; }));

    // Written in place.
    write_text(config_path, record_text("in place"));
    EXPECT_TRUE(eventually([&] { return guuid(state) == "in place"; }));
    EXPECT_TRUE(logged("Config directory saw event "));

    // Another file of the directory: no re-read, no line.
    std::this_thread::sleep_for(400ms);
    logs.clear();
    write_text(config_dir / "last_heartbeat", "");
    write_text(config_dir / "Quorent_config.json", "{}");  // letter case counts
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(logs.lines_of(kTarget).empty()) << logs.lines_of(kTarget).front().message;
  });
}

TEST_F(ConfigWatcherTest, ReadersOfTheRecordNeverWaitForAFileBeingRead) {
  test_support::in_fresh_process([&] {
    SharedGlobalConfig state = watched_state(false);
    files->hold();
    write_text(config_path, record_text("slow"));
    ASSERT_TRUE(files->wait_until_held_inside());
    // What the send loop does for every event, while the re-read is stuck in the file.
    auto reader = std::async(std::launch::async, [&] { return guuid(state); });
    const bool answered = reader.wait_for(10s) == std::future_status::ready;
    files->release();
    EXPECT_TRUE(answered) << "a reader waited for the re-read";
    EXPECT_EQ(reader.get(), "first");
    EXPECT_TRUE(eventually([&] { return guuid(state) == "slow"; }));
  });
}

TEST_F(ConfigWatcherTest, AFloodOfRemovalsCostsAFewRereadsAndTheNextSaveOneMore) {
  test_support::in_fresh_process([&] {
    SharedGlobalConfig state = watched_state(false);
    const int before = files->reads();
    // A peer deleting and creating the file again as fast as it can, for three seconds.
    std::atomic<bool> stop{false};
    std::atomic<long> saves{0};
    std::thread peer([&] {
      const std::string text = record_text("flood");
      while (!stop) {
        ::unlink(config_path.c_str());
        write_text(config_path, text);
        ++saves;
      }
    });
    std::this_thread::sleep_for(3s);
    stop = true;
    peer.join();
    ASSERT_GT(saves.load(), 100);

    // Each removal used to queue a notice of its own, re-read ten a second long after
    // the peer stopped. Now the burst costs the notice at its start, the settled event
    // after it and at most a rescan of lost events (a little more when a busy machine
    // holds the peer up past the delay and splits the burst).
    std::optional<int> after_flood = settled_reads();
    ASSERT_TRUE(after_flood.has_value()) << "still re-reading: " << files->reads() - before << " after "
                                         << saves.load() << " saves";
    EXPECT_LE(*after_flood - before, 10) << "after " << saves.load() << " saves";
    EXPECT_TRUE(eventually([&] { return guuid(state) == "flood"; }));

    save_through_temporary_folder(config_path, record_text("after the flood"));
    EXPECT_TRUE(eventually([&] { return guuid(state) == "after the flood"; }));
    EXPECT_EQ(settled_reads(), *after_flood + 1);
  });
}

TEST_F(ConfigWatcherTest, AFolderDeletedAndMadeAgainIsWatchedAgain) {
  test_support::in_fresh_process([&] {
    SharedGlobalConfig state = watched_state(false);
    // The folder alone, then its parent too.
    for (const fs::path& removed : {config_dir, config_dir.parent_path()}) {
      SCOPED_TRACE(removed.string());
      logs.clear();
      fs::remove_all(removed);
      // The watcher has seen the loss once the removal's re-read has failed.
      ASSERT_TRUE(eventually([&] { return logged("Could not refresh config: Fs("); }));
      std::this_thread::sleep_for(300ms);
      fs::create_directories(config_dir);
      const std::string saved = "after removing " + removed.filename().string();
      write_text(config_path, record_text(saved));
      EXPECT_TRUE(eventually([&] { return guuid(state) == saved; }));
      // And it stays watched.
      write_text(config_path, record_text(saved + " again"));
      EXPECT_TRUE(eventually([&] { return guuid(state) == saved + " again"; }));
    }
  });
}

TEST_F(ConfigWatcherTest, TheFolderNowAtThePathIsFollowedWhateverHappenedOnTheWay) {
  test_support::in_fresh_process([&] {
    SharedGlobalConfig state = watched_state(false);
    const fs::path home = config_dir.parent_path();
    const fs::path top = home.parent_path();
    const fs::path elsewhere = folder / "elsewhere";
    fs::create_directories(elsewhere);
    write_text(elsewhere / "quorent_config.json", record_text("elsewhere"));
    int held = -1;
    struct Case {
      const char* name;
      std::function<void()> change;
      // Only the monitor pass's look at the path can tell of this change.
      bool by_pass = false;
    };
    const std::vector<Case> cases{
        {"swapped for a symbolic link and back",
         [&] {
           fs::rename(config_dir, folder / "real");
           fs::create_directory_symlink(elsewhere, config_dir);
           // The file behind the link is the one a reader of the path gets.
           EXPECT_TRUE(eventually([&] { return guuid(state) == "elsewhere"; }));
           fs::remove(config_dir);
           fs::rename(folder / "real", config_dir);
         }},
        {"removed and made again while the lock file in it is open",
         [&] {
           // As the running watchdog holds its lock file: the open file keeps the removed
           // folder alive, and the kernel tells of the folder's own removal only once
           // the file is closed.
           fs::create_directories(config_dir / "monitoring");
           held = ::open((config_dir / "monitoring" / "watchdog.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
           ASSERT_GE(held, 0);
           fs::remove_all(config_dir);
           // Past the re-reads of the removal, which could otherwise catch the save.
           settled_reads();
           fs::create_directories(config_dir / "monitoring");
         }},
        {"parent moved away and made again",
         [&] {
           fs::rename(home, folder / "home.old");
           fs::create_directories(config_dir);
         }},
        {"a folder above the parent moved away and made again",
         [&] {
           fs::rename(top, folder / "top.old");
           fs::create_directories(config_dir);
         },
         /*by_pass=*/true},
    };
    // Any number of times.
    for (int round = 0; round < 2; ++round) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
        c.change();
        const std::string saved = std::string(c.name) + std::to_string(round);
        save_through_temporary_folder(config_path, record_text(saved));
        if (c.by_pass) recheck_config_folder();
        EXPECT_TRUE(eventually([&] { return guuid(state) == saved; }));
        if (held >= 0) ::close(std::exchange(held, -1));
        for (const char* left : {"home.old", "top.old"}) fs::remove_all(folder / left);
      }
    }
  });
}

TEST_F(ConfigWatcherTest, LostEventsCallForARereadOfTheFile) {
  test_support::in_fresh_process([&] {
    SharedGlobalConfig state = unwatched_state(false);
    // The watcher's thread held in its handler, so that the kernel's queue overflows
    // and drops the save itself.
    auto events = std::make_shared<ConfigEvents>(config_path);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto forward = ConfigEvents::sender(events);
    auto handled = std::make_shared<std::atomic<int>>(0);
    auto created = platform::FileWatcher::create(
        [&entered, released, forward, handled](platform::FileWatchEvent event) {
          if ((*handled)++ == 0) {
            entered.set_value();
            released.wait();
          }
          forward(std::move(event));
        },
        kWatchDebounce);
    ASSERT_TRUE(created.has_value());
    ASSERT_TRUE(created->watch(config_path).has_value());
    ASSERT_TRUE(created->watch(config_dir).has_value());
    std::thread([events, watcher = std::make_shared<platform::FileWatcher>(std::move(*created)), state]() mutable {
      watch_config_directory(std::move(events), std::move(watcher), std::move(state));
    }).detach();

    write_text(config_dir / "a", "x");  // announced at once: the handler stops there
    entered.get_future().wait();
    int limit = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
    write_text(config_dir / "b", "");
    // Alternating names, so that the kernel cannot merge neighbouring records.
    for (int i = 0; i <= limit; ++i) ::chmod((config_dir / (i % 2 ? "a" : "b")).c_str(), i % 4 < 2 ? 0600 : 0644);
    write_text(config_path, record_text("lost in the overflow"));
    release.set_value();
    EXPECT_TRUE(eventually([&] { return guuid(state) == "lost in the overflow"; }));
  });
}

std::size_t count_lines(const test_support::LogCapture& logs, log::Level level, std::string_view prefix) {
  std::size_t count = 0;
  for (const auto& line : logs.lines_of(kTarget)) count += line.level == level && line.message.starts_with(prefix);
  return count;
}

// The file is watched through its folder whatever stands at its name at set-up (a
// faulty file the load diagnosed and left alone), so a save that puts a record there
// is read.
TEST_F(ConfigWatcherTest, WhateverStandsAtTheFilesNameASaveIsRead) {
  test_support::in_fresh_process([&] {
    struct Case {
      const char* name;
      std::function<void()> plant;
    };
    const std::vector<Case> cases{
        {"nothing", [] {}},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(config_path.c_str(), 0600), 0); }},
        {"a dangling symlink", [&] { fs::create_symlink(folder / "nowhere", config_path); }},
        {"a symlink loop", [&] { fs::create_symlink(config_path.filename(), config_path); }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      logs.clear();
      fs::remove(config_path);
      c.plant();
      SharedGlobalConfig state = watched_state(false);
      EXPECT_EQ(count_lines(logs, log::Level::Error, "Could not watch "), 0u);
      const std::string saved = std::string("saved over ") + c.name;
      save_through_temporary_folder(config_path, record_text(saved));
      EXPECT_TRUE(eventually([&] { return guuid(state) == saved; }));
    }
  });
}

// A watch that could not be set up (the folder away at the time) is made by the
// first pass that finds the folder back, with one line for the whole stretch; the
// file is read at once, so a save made meanwhile reaches the record.
TEST_F(ConfigWatcherTest, AWatchThatCouldNotBeSetUpIsMadeByALaterPass) {
  test_support::in_fresh_process([&] {
    fs::remove_all(config_dir);
    const int before = threads_named(std::string(kWatcherThreadName).substr(0, 15));
    SharedGlobalConfig state = watched_state(false);
    EXPECT_TRUE(logs.contains(log::Level::Error, kTarget,
                              "Could not watch " + config_path.string() +
                                  ": Generic(\"Input watch path is neither a file nor a directory.\")"));
    EXPECT_EQ(threads_named(std::string(kWatcherThreadName).substr(0, 15)), before);
    recheck_config_folder();
    recheck_config_folder();

    fs::create_directories(config_dir);
    write_text(config_path, record_text("saved while unwatched"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(guuid(state), "first");
    recheck_config_folder();
    EXPECT_TRUE(eventually([&] { return guuid(state) == "saved while unwatched"; }));
    EXPECT_TRUE(
        logs.contains(log::Level::Info, kTarget, "Watching " + config_path.string() + " now; reading it again"));
    save_through_temporary_folder(config_path, record_text("saved once watched"));
    EXPECT_TRUE(eventually([&] { return guuid(state) == "saved once watched"; }));
    EXPECT_EQ(count_lines(logs, log::Level::Error, "Could not watch "), 1u);
  });
}

// Another process of the same user has used up the user's inotify instances when the
// watch is set up, as editors and language servers watching large trees do. Once it
// has ended, the next pass makes the watch, and a save made in between is read.
TEST_F(ConfigWatcherTest, AWatchRefusedForUsedUpInotifyInstancesIsMadeOnceTheyAreFree) {
  // The limit counts per user: the case runs as a user of its own, so that no other
  // process on the machine loses its watches meanwhile.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user of its own";
  int limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_user_instances") >> limit;
  if (limit <= 0 || limit > 4096) GTEST_SKIP() << "too many inotify instances to use up cheaply: " << limit;
  if (auto closed = test_support::closed_to_other_users(folder)) {
    GTEST_SKIP() << *closed << " is closed to other users";
  }
  test_support::in_fresh_process([&] {
    // The user's child is forked from here.
    ASSERT_EQ(thread_count(), 1);
    const uid_t user = test_support::unused_user_id();
    ASSERT_TRUE(test_support::give_to(folder, user));

    auto status = test_support::run_in_child([&]() -> int {
      CHILD_CHECK(test_support::drop_root_for(user));
      int ready[2];
      CHILD_CHECK(::pipe2(ready, O_CLOEXEC) == 0);
      std::optional<test_support::Child> other(std::in_place, [&] {
        int made = 0;
        while (::inotify_init1(IN_CLOEXEC) >= 0) ++made;
        (void)!::write(ready[1], &made, sizeof made);
        ::pause();
        return 0;
      });
      int made = 0;
      CHILD_CHECK(::read(ready[0], &made, sizeof made) == sizeof made);
      CHILD_CHECK(made == limit);

      SharedGlobalConfig state = watched_state(false);
      CHILD_CHECK(logs.contains(log::Level::Error, kTarget,
                                "Could not watch " + config_path.string() + ": Io(Too many open files (os error 24))"));
      save_through_temporary_folder(config_path, record_text("saved while used up"));
      recheck_config_folder();
      std::this_thread::sleep_for(300ms);
      CHILD_CHECK(guuid(state) == "first");

      other.reset();
      recheck_config_folder();
      CHILD_CHECK(eventually([&] { return guuid(state) == "saved while used up"; }));
      save_through_temporary_folder(config_path, record_text("saved once watched"));
      CHILD_CHECK(eventually([&] { return guuid(state) == "saved once watched"; }));
      CHILD_CHECK(count_lines(logs, log::Level::Error, "Could not watch ") == 1);
      return 0;
    });
    EXPECT_EQ(status, test_support::exited(0));
  });
}

TEST_F(ConfigWatcherTest, TheThreadCarriesItsName) {
  test_support::in_fresh_process([&] {
    const int before = threads_named("Global Config U");
    watched_state(false);
    // The thread names itself as it starts.
    EXPECT_TRUE(eventually([&] { return threads_named("Global Config U") == before + 1; }));
  });
}

TEST(PathComponents, Equality) {
  EXPECT_TRUE(same_path_components("/a/b/quorent_config.json", "/a//b/./quorent_config.json"));
  EXPECT_TRUE(same_path_components("/a/b/c", "\\a\\b\\c"));
  EXPECT_TRUE(same_path_components("/a/b/c/", "/a/b/c"));
  EXPECT_FALSE(same_path_components("/a/b/Quorent_config.json", "/a/b/quorent_config.json"));
  EXPECT_FALSE(same_path_components("a/b", "/a/b"));
  EXPECT_FALSE(same_path_components("/a/b/..", "/a"));
}

}  // namespace
}  // namespace quorent::global_config
