#include "process_setup/exit_signal.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "application/application.h"
#include "application/thread.h"
#include "mock_fs/directories.h"
#include "test_support/child_process.h"
#include "test_support/temp_env.h"

namespace quorent::process_setup {
namespace {

namespace fs = std::filesystem;
using test_support::Child;
using test_support::exited;
using test_support::IsolatedHome;
using test_support::run_in_child;

// The data directory is computed once per process, so each scenario runs in its own
// forked child, which points the data location at its own folder first.
void use_data_location(const fs::path& location) { ::setenv(mock_fs::kDataLocationVar, location.c_str(), 1); }

void make_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "exit";
}

TEST(ExitSignal, ReadingIsTheEntrysLastWriteTime) {
  IsolatedHome home;
  const fs::path entry = home.data_location() / "Quorent" / "exit_signal";
  auto status = run_in_child([&] {
    use_data_location(home.data_location());
    if (exit_signal_mtime()) return 1;
    make_file(entry);
    auto when = fs::last_write_time(entry) - std::chrono::hours(2);
    fs::last_write_time(entry, when);
    if (exit_signal_mtime() != std::chrono::file_clock::to_sys(when)) return 2;
    fs::remove(entry);
    fs::create_directory(entry);  // a directory of that name counts the same
    if (!exit_signal_mtime()) return 3;
    return 0;
  });
  EXPECT_EQ(status, exited(0));
}

TEST(ExitSignal, CreateTouchOrDeleteEndTheProcessWith101AndNothingElseDoes) {
  struct Case {
    const char* name;
    bool present_at_start;
    std::function<void(const fs::path&)> change;
    bool ends;
  };
  auto shift_time = [](const fs::path& p) { fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5)); };
  const std::vector<Case> cases = {
      {"created", false, make_file, true},
      {"touched", true, shift_time, true},
      {"deleted", true, [](const fs::path& p) { fs::remove(p); }, true},
      {"recreated with a new time", true,
       [&](const fs::path& p) {
         fs::remove(p);
         make_file(p);
         shift_time(p);
       },
       true},
      {"left alone", true, [](const fs::path&) {}, false},
      {"absent and left alone", false, [](const fs::path&) {}, false},
      {"replaced with the same time", true,
       [](const fs::path& p) {
         fs::path other = p.parent_path() / "replacement";
         make_file(other);
         fs::last_write_time(other, fs::last_write_time(p));
         fs::rename(other, p);
       },
       false},
  };

  // All scenarios run side by side so that the ones that must not end cost the
  // observation time only once.
  std::vector<std::unique_ptr<IsolatedHome>> homes;
  std::vector<std::unique_ptr<Child>> children;
  for (const Case& c : cases) {
    homes.push_back(std::make_unique<IsolatedHome>());
    const fs::path location = homes.back()->data_location();
    const fs::path entry = location / "Quorent" / "exit_signal";
    if (c.present_at_start) make_file(entry);
    children.push_back(std::make_unique<Child>([&c, location, entry] {
      use_data_location(location);
      const auto taken = std::chrono::steady_clock::now();
      auto initial = exit_signal_mtime();
      application::spawn_thread("exit-signal", [initial, taken] { watch_exit_signal_since(initial, taken); }).detach();
      c.change(entry);
      std::this_thread::sleep_for(std::chrono::minutes(2));
      return 0;
    }));
  }
  const auto observed_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].ends) {
      EXPECT_EQ(children[i]->wait_for(std::chrono::seconds(60)), exited(101));
    } else {
      auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(observed_until - std::chrono::steady_clock::now());
      EXPECT_EQ(children[i]->wait_for(std::max(remaining, std::chrono::milliseconds(0))), std::nullopt);
    }
  }
}

// A change is seen only at the next look, up to a second later; the exit counts as
// asked for when the last look that found no change began, so that limits on the
// exit hold from the change itself.
TEST(ExitSignal, TheExitCountsFromTheLastLookThatFoundNoChange) {
  IsolatedHome home;
  const fs::path entry = home.data_location() / "Quorent" / "exit_signal";
  auto status = run_in_child([&] {
    using Clock = std::chrono::steady_clock;
    use_data_location(home.data_location());
    static std::atomic<Clock::rep> changed{0};
    application::register_exit_callback([] {
      const auto asked = application::exit_requested_at();
      const Clock::time_point made{Clock::duration(changed.load())};
      if (!asked) application::end_process(2);
      if (*asked > made) application::end_process(3);
      // One look and its pause before the change, with room for a loaded machine.
      if (made - *asked > std::chrono::seconds(5)) application::end_process(4);
      application::end_process(0);
    });
    const auto started = Clock::now();
    application::spawn_thread("exit-signal", [] { watch_exit_signal(); }).detach();
    // Just after the first look, so that the change waits most of a second.
    std::this_thread::sleep_until(started + std::chrono::milliseconds(1300));
    make_file(entry);
    changed = Clock::now().time_since_epoch().count();
    std::this_thread::sleep_for(std::chrono::minutes(2));
    return 1;
  });
  EXPECT_EQ(status, exited(0));
}

}  // namespace
}  // namespace quorent::process_setup
