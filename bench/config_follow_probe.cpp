// How soon a save of the configuration file reaches the shared record, through the
// real watcher on real folders, after each kind of change to the folders on the way.
//
//   config_follow_probe [RUNS]
//
// Prints one line per kind: the least, middle and greatest milliseconds from the end
// of the save until the record holds it. A kind that inotify cannot report is timed
// from the monitor pass's look at the folder's path, which the watchdog takes before
// each pass (every 8 s): add the wait for that pass.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "global_config/config_watcher.h"
#include "global_config/lifecycle.h"
#include "global_config/state.h"
#include "mock_fs/file_system.h"

namespace {

namespace fs = std::filesystem;
using namespace quorent;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class FolderFileSystem final : public mock_fs::RealFileSystem {
 public:
  explicit FolderFileSystem(fs::path dir) : dir_(std::move(dir)) {}
  mock_fs::FsResult<fs::path> config_dir() const override { return dir_; }

 private:
  fs::path dir_;
};

std::string record_text(const std::string& guuid) {
  global_config::GlobalConfig config;
  config.creation_time = json::DateTime::from_unix(1'700'000'000);
  config.guuid = guuid;
  return *global_config::global_config_to_pretty_json(config);
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The way the file layer's atomic write lands: a temporary folder inside, renamed over.
void save_by_rename(const fs::path& config, const std::string& text) {
  const fs::path folder = config.parent_path() / ".tmp-probe";
  fs::create_directories(folder);
  write_text(folder / "next", text);
  fs::rename(folder / "next", config);
  fs::remove(folder);
}

// Milliseconds until the record holds `guuid`; negative after ten seconds.
double wait_for(const global_config::SharedGlobalConfig& state, const std::string& guuid, Clock::time_point from) {
  while (Clock::now() - from < 10s) {
    if (state->read()->config->guuid == guuid) {
      return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
    }
    std::this_thread::sleep_for(1ms);
  }
  return -1;
}

// Lets the re-reads of a change end before the next one is timed.
void quiet() { std::this_thread::sleep_for(600ms); }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char scratch_name[] = "/tmp/config-follow-probe-XXXXXX";
  if (::mkdtemp(scratch_name) == nullptr) return 1;
  const fs::path scratch = scratch_name;
  const fs::path top = scratch / "top";
  const fs::path location = top / "config";
  const fs::path folder = location / "Quorent";
  const fs::path config = folder / "quorent_config.json";
  const fs::path elsewhere = scratch / "elsewhere";
  fs::create_directories(folder / "monitoring");
  fs::create_directories(elsewhere);
  write_text(config, record_text("start"));
  write_text(elsewhere / "quorent_config.json", record_text("elsewhere"));

  global_config::GlobalConfigState initial;
  initial.config =
      std::make_shared<const global_config::GlobalConfig>(*global_config::global_config_from_str(record_text("start")));
  initial.fs = std::make_shared<FolderFileSystem>(folder);
  auto state = std::make_shared<global_config::GlobalConfigLock>(std::move(initial));
  // The record is the file's as written above.
  auto stamp = state->read()->fs->file_stamp(config);
  global_config::watch_config_file(state, stamp ? std::optional(*stamp) : std::nullopt);

  // The watchdog's own lock file, held open in the folder as the running watchdog does.
  int lock = -1;
  auto hold_lock = [&] {
    if (lock >= 0) ::close(lock);
    fs::create_directories(folder / "monitoring");
    lock = ::open((folder / "monitoring" / "watchdog.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  };
  hold_lock();

  struct Kind {
    const char* name;
    std::function<void()> change;
    // A write in place instead of a save by rename.
    bool in_place = false;
    bool by_pass = false;
    // Saves 10 ms apart for a second; timed from the last.
    bool burst = false;
  };
  const std::vector<Kind> kinds{
      {"save by rename", {}},
      {"write in place", {}, /*in_place=*/true},
      {"burst of saves by rename, from the last", {}, false, false, /*burst=*/true},
      {"folder deleted and made again, lock file open",
       [&] {
         fs::remove_all(folder);
         fs::create_directories(folder / "monitoring");
       }},
      {"folder swapped for a symbolic link and back",
       [&] {
         fs::rename(folder, scratch / "real");
         fs::create_directory_symlink(elsewhere, folder);
         quiet();
         fs::remove(folder);
         fs::rename(scratch / "real", folder);
       }},
      {"configuration location moved away and made again",
       [&] {
         fs::rename(location, scratch / "location.old");
         fs::create_directories(folder / "monitoring");
       }},
      {"folder above the location moved away and made again (after the pass's look)",
       [&] {
         fs::rename(top, scratch / "top.old");
         fs::create_directories(folder / "monitoring");
       },
       false, /*by_pass=*/true},
  };

  int generation = 0;
  for (const Kind& kind : kinds) {
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
      if (kind.change) {
        kind.change();
        hold_lock();
        quiet();
      }
      const std::string guuid = "save " + std::to_string(++generation);
      if (kind.burst) {
        for (auto end = Clock::now() + 1s; Clock::now() < end;) {
          save_by_rename(config, record_text("burst " + std::to_string(++generation)));
          std::this_thread::sleep_for(10ms);
        }
      }
      if (kind.in_place) {
        write_text(config, record_text(guuid));
      } else {
        save_by_rename(config, record_text(guuid));
      }
      Clock::time_point saved = Clock::now();
      if (kind.by_pass) {
        global_config::recheck_config_folder();
        saved = Clock::now();
      }
      times.push_back(wait_for(state, guuid, saved));
      for (const char* left : {"location.old", "top.old"}) fs::remove_all(scratch / left);
      quiet();
    }
    std::sort(times.begin(), times.end());
    std::printf("%-80s %7.1f %7.1f %7.1f ms\n", kind.name, times.front(), times[times.size() / 2], times.back());
  }
  if (lock >= 0) ::close(lock);
  fs::remove_all(scratch);
  return 0;
}
