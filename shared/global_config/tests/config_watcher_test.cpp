#include "global_config/config_watcher.h"

#include <dirent.h>

#include <barrier>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "analytics_event/registry.h"
#include "global_config/lifecycle.h"
#include "global_config/observer.h"
#include "test_support/child_process.h"
#include "test_support/log_capture.h"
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

// The shared configuration is process-wide, so each case runs in a fresh child.
TEST(SharedConfiguration, TwoFirstTouchesLoadOnceAndAnEventDuringTheLoadWaitsForIt) {
  // A child may only be forked from a single-threaded process; ctest runs every
  // case in a process of its own.
  if (thread_count() > 1) GTEST_SKIP() << "other tests of this process left threads running";
  auto status = test_support::run_in_child([] {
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
    if (touched != GLOBAL_CONFIG()) return 1;
    if (enriched["guuid"] != "on disk") return 2;
    int observers = 0;
    for (const auto& observer : analytics_event::registry_snapshot().observers) {
      if (observer->name() == "Global Config") ++observers;
    }
    if (observers != 1) return 3;
    if (!GLOBAL_CONFIG()->read()->observed) return 4;
    // The watcher is running on the loaded state.
    write_text(dir / "quorent_config.json", record_text("saved later"));
    if (!eventually([&] { return global_config_snapshot().guuid == "saved later"; })) return 5;
    return 0;
  });
  EXPECT_EQ(status, test_support::exited(0));
}


class ConfigWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs.clear();
    write_text(config_path, record_text("first"));
  }

  SharedGlobalConfig watched_state(bool fault) {
    GlobalConfigState state;
    state.config = *global_config_from_str(record_text("first"));
    state.fs = std::make_shared<mock_fs::OverridableFileSystem>(std::nullopt, dir.path());
    state.fault = fault;
    if (fault) state.load_error = "Serialization(...)";
    auto shared = std::make_shared<GlobalConfigLock>(std::move(state));
    watch_config_file(shared);
    return shared;
  }

  static std::optional<std::string> guuid(const SharedGlobalConfig& state) { return state->read()->config.guuid; }

  bool logged(std::string_view prefix) const {
    for (const auto& line : logs.lines_of(kTarget)) {
      if (line.message.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  test_support::LogCapture& logs = test_support::LogCapture::install();
  test_support::TempDir dir;
  const fs::path config_path = dir.path() / "quorent_config.json";
};

TEST_F(ConfigWatcherTest, FollowsSavesAndKeepsTheRecordThroughBrokenOnes) {
  SharedGlobalConfig state = watched_state(/*fault=*/true);
  // A peer saving through a temporary file renamed over the configuration.
  write_text(dir.path() / "quorent_config.json.tmp", record_text("renamed"));
  fs::rename(dir.path() / "quorent_config.json.tmp", config_path);
  EXPECT_TRUE(eventually([&] { return guuid(state) == "renamed"; }));
  // A good re-read never clears the fault of the load.
  EXPECT_TRUE(state->read()->fault);
  EXPECT_EQ(state->read()->load_error, "Serialization(...)");

  // A broken save keeps the record in force.
  write_text(dir.path() / "broken.tmp", "{\"guuid\": ");
  fs::rename(dir.path() / "broken.tmp", config_path);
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
  write_text(dir.path() / "last_heartbeat", "");
  write_text(dir.path() / "Quorent_config.json", "{}");  // letter case counts
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(logs.lines_of(kTarget).empty()) << logs.lines_of(kTarget).front().message;
}

TEST_F(ConfigWatcherTest, MissingFileAtSetUpStartsNoThread) {
  fs::remove(config_path);
  const int before = threads_named(std::string(kWatcherThreadName).substr(0, 15));
  watched_state(false);
  EXPECT_TRUE(logs.contains(log::Level::Error, kTarget,
                            "Could not watch " + config_path.string() +
                                ": Generic(\"Input watch path is neither a file nor a directory.\")"));
  EXPECT_EQ(threads_named(std::string(kWatcherThreadName).substr(0, 15)), before);
}

TEST_F(ConfigWatcherTest, TheThreadCarriesItsName) {
  const int before = threads_named("Global Config U");
  watched_state(false);
  // The thread names itself as it starts.
  EXPECT_TRUE(eventually([&] { return threads_named("Global Config U") == before + 1; }));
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
