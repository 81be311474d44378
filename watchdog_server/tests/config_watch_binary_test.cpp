// The real WD-Quorent binary following a change of the shared configuration made
// on disk while it runs.

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "https_test_kit/test_server.h"
#include "test_support/temp_dir.h"
#include "test_support/temp_env.h"

extern char** environ;

namespace quorent::watchdog_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ConfigWatchBinary : public test_support::TempDirTest {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // Without it the folder, and the variable naming it, outlive the test and the
    // next suite's tests share one folder.
    TempDirTest::TearDown();
  }

  // The watchdog with its home, XDG folders and product folders inside the test's
  // folder; standard error goes to a file there.
  void start(const fs::path& root, std::vector<std::string> args) {
    err_path_ = root / "err.txt";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_", 0) != 0 && entry.rfind("QUORENT_", 0) != 0) {
        env.push_back(entry);
      }
    }
    for (const char* name : {"home", "home/.config", "data/Quorent"}) fs::create_directories(root / name);
    env.push_back("HOME=" + (root / "home").string());
    env.push_back("XDG_CONFIG_HOME=" + (root / "home/.config").string());
    env.push_back("QUORENT_CONFIG_LOCATION=" + (root / "above" / "config").string());
    env.push_back("QUORENT_DATA_LOCATION=" + (root / "data").string());
    env.push_back("GITPOD_REPO_ROOT=test");  // never a browser from a test
    args.insert(args.begin(), QUORENT_WD_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawn(&pid_, QUORENT_WD_BINARY, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // The exit code, or nothing when the process outlived `deadline`.
  std::optional<int> wait(std::chrono::seconds deadline) {
    for (auto until = std::chrono::steady_clock::now() + deadline; std::chrono::steady_clock::now() < until;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  const fs::path& err_path() const { return err_path_; }

 private:
  pid_t pid_ = -1;
  fs::path err_path_;
};

template <typename F>
bool eventually(F done, std::chrono::seconds deadline) {
  for (auto until = std::chrono::steady_clock::now() + deadline; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// A peer's save of the configuration, the way the file layer's atomic write does it:
// written in a temporary folder, renamed over the file.
void save(const fs::path& config, const nlohmann::ordered_json& record) {
  const fs::path folder = config.parent_path() / ".tmp-peer";
  fs::create_directories(folder);
  std::ofstream(folder / "next") << record.dump(2);
  fs::rename(folder / "next", config);
  fs::remove(folder);
}

TEST_F(ConfigWatchBinary, ALaterEventCarriesAValueChangedOnDisk) {
  https_test_kit::clear_proxy_environment();
  struct Case {
    const char* name;
    // What happens to the folders on the way while the watchdog runs; none for a save
    // in place.
    std::function<void(const fs::path& root, const fs::path& config)> change;
  };
  const std::vector<Case> cases{
      {"in place", {}},
      // A user or an installer clears the folder.
      {"after the folder was cleared", [](const fs::path&, const fs::path& config) { fs::remove_all(config.parent_path()); }},
      // Nothing that inotify reports: only the pass's look at the path tells.
      {"after a folder above the configuration location was moved away",
       [](const fs::path& root, const fs::path&) { fs::rename(root / "above", root / "above.old"); }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path root = dir() / std::to_string(i);
    const fs::path config = root / "above/config/Quorent/quorent_config.json";
    https_test_kit::TestServer sink;
    https_test_kit::Reply no_content;
    no_content.status = 204;
    sink.set_default(no_content);
    start(root, {"--log_to_stderr", "--notify-url", sink.url("")});

    // The load creates the file, then starts watching it.
    nlohmann::ordered_json record;
    ASSERT_TRUE(eventually(
        [&] {
          record = nlohmann::ordered_json::parse(test_support::read_file(config), nullptr, false);
          return record.is_object() && record.contains("generation");
        },
        60s))
        << test_support::read_file(err_path());
    ASSERT_NE(record["generation"], 4242);
    std::this_thread::sleep_for(2s);
    if (c.change) {
      c.change(root, config);
      // The next monitor pass makes the folder again for its monitoring folder.
      ASSERT_TRUE(eventually([&] { return fs::is_directory(config.parent_path() / "monitoring"); }, 60s));
      // Past the re-read that the folder's removal causes.
      std::this_thread::sleep_for(1s);
    }
    record["generation"] = 4242;
    save(config, record);

    // With nothing to supervise the watchdog leaves on idle, with an event.
    EXPECT_EQ(wait(120s), 0) << test_support::read_file(err_path());
    const nlohmann::json* idle = nullptr;
    std::vector<nlohmann::json> events;
    for (const auto& request : sink.requests()) events.push_back(nlohmann::json::parse(request.body));
    for (const auto& event : events) {
      if (event.value("kind", "") == "wd_exitOnIdle") idle = &event;
    }
    ASSERT_NE(idle, nullptr) << test_support::read_file(err_path());
    EXPECT_EQ(idle->value("generation", nlohmann::json()), 4242);
  }
}

struct FaultyFile {
  const char* name;
  void (*plant)(const fs::path& config);
};

void PrintTo(const FaultyFile& file, std::ostream* out) { *out << file.name; }

class FaultyFileAtStart : public ConfigWatchBinary, public ::testing::WithParamInterface<FaultyFile> {};

// What stands at the file's name at start is diagnosed and left alone; a valid file
// saved over it later is read, and the events carry its record.
TEST_P(FaultyFileAtStart, ASaveOverItReachesTheRecord) {
  https_test_kit::clear_proxy_environment();
  const fs::path root = dir();
  const fs::path config = root / "above/config/Quorent/quorent_config.json";
  fs::create_directories(config.parent_path());
  GetParam().plant(config);
  https_test_kit::TestServer sink;
  https_test_kit::Reply no_content;
  no_content.status = 204;
  sink.set_default(no_content);
  start(root, {"--log_to_stderr", "--log-level", "debug", "--notify-url", sink.url("")});
  ASSERT_TRUE(eventually(
      [&] { return test_support::read_file(err_path()).find("old monitoring files") != std::string::npos; }, 60s))
      << test_support::read_file(err_path());

  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["generation"] = 4242;
  save(config, record);

  EXPECT_EQ(wait(120s), 0) << test_support::read_file(err_path());
  const std::string err = test_support::read_file(err_path());
  EXPECT_EQ(err.find("Could not watch"), std::string::npos) << err;
  const nlohmann::json* idle = nullptr;
  std::vector<nlohmann::json> events;
  for (const auto& request : sink.requests()) events.push_back(nlohmann::json::parse(request.body));
  for (const auto& event : events) {
    if (event.value("kind", "") == "wd_exitOnIdle") idle = &event;
  }
  ASSERT_NE(idle, nullptr) << err;
  EXPECT_EQ(idle->value("generation", nlohmann::json()), 4242);
}

INSTANTIATE_TEST_SUITE_P(
    ConfigWatchBinary, FaultyFileAtStart,
    ::testing::Values(FaultyFile{"FIFO", [](const fs::path& config) { ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0); }},
                      FaultyFile{"DanglingSymlink",
                                 [](const fs::path& config) { fs::create_symlink(config.string() + ".gone", config); }},
                      FaultyFile{"SymlinkLoop",
                                 [](const fs::path& config) { fs::create_symlink(config.filename(), config); }}),
    [](const ::testing::TestParamInfo<FaultyFile>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorent::watchdog_server
