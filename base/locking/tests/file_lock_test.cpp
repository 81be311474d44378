#include "locking/file_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support/child_process.h"
#include "test_support/log_capture.h"
#include "test_support/small_fs.h"
#include "test_support/temp_env.h"

extern char** environ;

namespace quorent::locking {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::LogCapture;
using test_support::read_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Generous: the helper only has to start, even on a loaded sanitizer build.
constexpr auto kDeadline = 60s;

// A helper process that this test started, with its standard output on a pipe.
// Killed and reaped when the value goes away, if still running.
class Helper {
 public:
  explicit Helper(std::vector<std::string> args) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    args.insert(args.begin(), LOCKING_TEST_HELPER);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    out_ = pipe_fds[0];
    if (failed != 0) throw std::runtime_error("posix_spawn");
  }
  Helper(const Helper&) = delete;
  ~Helper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // One line of output without its newline, or nothing at end of output or deadline.
  std::optional<std::string> read_line() {
    std::string line;
    auto until = std::chrono::steady_clock::now() + kDeadline;
    char c;
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      if (::read(out_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

  std::string read_all() {
    std::string all;
    while (auto line = read_line()) all += *line + "\n";
    return all;
  }

  // The exit code, or nothing when the helper did not end by the deadline.
  std::optional<int> wait_exit() {
    auto until = std::chrono::steady_clock::now() + kDeadline;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::optional<int>(-WTERMSIG(status));
  }

  void kill_and_reap() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lock_path_ = dir_.path() / "watchdog.lock";
    LogCapture::install().clear();
  }

  // What the lock traced since the last call.
  static std::vector<std::string> take_traces() {
    auto traces = LogCapture::install().messages_of("locking");
    LogCapture::install().clear();
    return traces;
  }

  // Starts a helper holding the lock and waits until it holds it.
  std::unique_ptr<Helper> start_holder() { return start_holder_of(lock_path_); }
  static std::unique_ptr<Helper> start_holder_of(const fs::path& path) {
    auto holder = std::make_unique<Helper>(std::vector<std::string>{"hold", path.string()});
    EXPECT_EQ(holder->read_line(), "locked");
    return holder;
  }

  static std::size_t open_descriptors() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
  }

  test_support::TempDir dir_;
  fs::path lock_path_;
};

TEST_F(FileLockTest, CreatesAMissingFileEmptyAndPrivateAndLeavesItBehind) {
  FileLock lock(lock_path_);
  EXPECT_FALSE(fs::exists(lock_path_)) << "building the value touches no file";

  auto value = lock.with_lock([] { return 42; });
  ASSERT_TRUE(value.has_value()) << value.error().text();
  EXPECT_EQ(*value, 42);

  struct stat info {};
  ASSERT_EQ(::stat(lock_path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0);
  EXPECT_EQ(info.st_mode & 0077, 0u) << "only the owner may open the lock file";
  EXPECT_TRUE(lock.with_lock([] {}).has_value()) << "the lock is free again at once";
}

TEST_F(FileLockTest, ReusesAnExistingFileWithoutChangingIt) {
  std::ofstream(lock_path_) << "left by an earlier run";
  auto ran = FileLock(lock_path_).with_lock([] { return std::string("ran"); });
  ASSERT_TRUE(ran.has_value()) << ran.error().text();
  EXPECT_EQ(*ran, "ran");
  EXPECT_EQ(read_file(lock_path_), "left by an earlier run");
}

TEST_F(FileLockTest, TracesTryingAcquiredReleasingAndOnlyTryingOnContention) {
  ASSERT_TRUE(FileLock(lock_path_).with_lock([] {}).has_value());
  std::string path = lock_path_.string();
  EXPECT_THAT(take_traces(),
              ElementsAre("Trying to lock: " + path, "Lock acquired, performing the inner action",
                          "Releasing lock: " + path));

  auto holder = start_holder();
  ASSERT_FALSE(FileLock(lock_path_).with_lock([] {}).has_value());
  EXPECT_THAT(take_traces(), ElementsAre("Trying to lock: " + path));
}

// A lock that a second holder in the same process could also take would let two
// supervisors run if the lock were ever taken twice; flock excludes per open file.
TEST_F(FileLockTest, ExcludesASecondAttemptInTheSameProcess) {
  bool inner_ran = false;
  auto outer = FileLock(lock_path_).with_lock([&] {
    return FileLock(lock_path_).with_lock([&] { inner_ran = true; });
  });
  ASSERT_TRUE(outer.has_value()) << outer.error().text();
  ASSERT_FALSE(outer->has_value());
  EXPECT_EQ(outer->error().kind, ErrorKind::AlreadyLocked);
  EXPECT_FALSE(inner_ran);
}

TEST_F(FileLockTest, SecondProcessFailsAtOnceWithoutRunningItsAction) {
  auto holder = start_holder();
  fs::path marker = dir_.path() / "second-ran";

  Helper second({"try", lock_path_.string(), marker.string()});
  // A waiting lock would keep the second process alive past the deadline.
  EXPECT_EQ(second.wait_exit(), 3) << "contention is reported as the lock being held";
  EXPECT_FALSE(fs::exists(marker));

  bool ran = false;
  auto here = FileLock(lock_path_).with_lock([&] { ran = true; });
  ASSERT_FALSE(here.has_value());
  EXPECT_EQ(here.error().kind, ErrorKind::AlreadyLocked);
  EXPECT_TRUE(platform::is_lock_contended(here.error().cause));
  EXPECT_FALSE(ran);
}

TEST_F(FileLockTest, KilledHolderLeavesTheLockFreeAtOnce) {
  auto holder = start_holder();
  holder->kill_and_reap();

  auto first_try = FileLock(lock_path_).with_lock([] { return true; });
  ASSERT_TRUE(first_try.has_value()) << first_try.error().text();

  fs::path marker = dir_.path() / "after-kill";
  Helper next({"try", lock_path_.string(), marker.string()});
  EXPECT_EQ(next.wait_exit(), 0);
  EXPECT_TRUE(fs::exists(marker));
}

// A child started while the lock is held (a kill command, for instance) must not
// carry the lock with it and keep it after the holder is gone.
TEST_F(FileLockTest, ChildStartedUnderTheLockDoesNotInheritTheDescriptor) {
  std::string inherited;
  auto held = FileLock(lock_path_).with_lock([&] {
    Helper child({"fds"});
    inherited = child.read_all();
    return child.wait_exit();
  });
  ASSERT_TRUE(held.has_value()) << held.error().text();
  EXPECT_EQ(*held, 0);
  EXPECT_THAT(inherited, HasSubstr("/proc/")) << "the listing itself is seen, so it works";
  EXPECT_THAT(inherited, Not(HasSubstr(lock_path_.string())));
}

TEST_F(FileLockTest, FilesThatCannotBeOpenedAreNotReportedAsContention) {
  fs::create_directory(dir_.path() / "a-directory");
  struct Case {
    fs::path path;
    std::errc cause;
  };
  for (const Case& c : {Case{dir_.path() / "missing" / "watchdog.lock", std::errc::no_such_file_or_directory},
                        Case{dir_.path() / "a-directory", std::errc::is_a_directory}}) {
    SCOPED_TRACE(c.path.string());
    bool ran = false;
    auto result = FileLock(c.path).with_lock([&] { ran = true; });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::OpenFailed);
    EXPECT_EQ(result.error().cause, c.cause);
    EXPECT_FALSE(platform::is_lock_contended(result.error().cause));
    EXPECT_THAT(result.error().text(),
                HasSubstr("could not open the lock file: " + std::make_error_code(c.cause).message()));
    EXPECT_FALSE(ran);
  }
  EXPECT_TRUE(take_traces().empty()) << "nothing is traced before the file is open";
}

// On a full disk the lock still works: it writes nothing, and an empty lock file is
// what a missing one becomes. A read-only or closed directory refuses the open with
// its own cause, never taken for contention; the file that was there stays as it was
// and none is made.
TEST_F(FileLockTest, ADiskThatRefusesWritesFailsTheOpenWithItsCauseOrLocksAsUsual) {
  if (!test_support::small_fs_available()) GTEST_SKIP() << "no private mounts on this machine";
  const fs::path disk = dir_.path() / "disk";
  for (const auto& fault : test_support::kDiskFaults) {
    for (bool existing : {false, true}) {
      SCOPED_TRACE(std::string(fault.name) + (existing ? " existing" : " missing"));
      EXPECT_EQ(test_support::run_in_child([&] {
                  if (!test_support::mount_small_fs(disk)) return 2;
                  const fs::path path = disk / "watchdog.lock";
                  if (existing) std::ofstream(path) << "left by an earlier run";
                  const auto before = test_support::snapshot(path);
                  if (!test_support::apply_disk_fault(disk, fault.fault)) return 3;
                  bool ran = false;
                  auto result = FileLock(path).with_lock([&] { ran = true; });
                  if (fault.fault == test_support::DiskFault::NoSpace) {
                    if (!result || !ran) return 4;
                    if (existing && test_support::snapshot(path) != before) return 5;
                    if (!existing && (!fs::exists(path) || fs::file_size(path) != 0)) return 6;
                    return 0;
                  }
                  if (result || ran || result.error().kind != ErrorKind::OpenFailed) return 7;
                  if (result.error().cause.value() != fault.error) return 8;
                  if (platform::is_lock_contended(result.error().cause)) return 9;
                  if (test_support::snapshot(path) != before) return 10;
                  return 0;
                }),
                test_support::exited(0));
    }
  }
}

// Whatever sits at the lock path, opening it neither waits nor writes through a
// link: a FIFO, a device, a symlink (dangling or not) are open errors.
TEST_F(FileLockTest, OnlyARegularFileAtThePathIsLocked) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directory(outside);
  const fs::path fifo = dir_.path() / "fifo.lock";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path dangling = dir_.path() / "dangling.lock";
  fs::create_symlink(outside / "created-through-link", dangling);
  const fs::path linked = dir_.path() / "linked.lock";
  std::ofstream(outside / "target") << "";
  fs::create_symlink(outside / "target", linked);
  for (const fs::path& path : {fifo, dangling, linked, fs::path("/dev/null")}) {
    SCOPED_TRACE(path.string());
    bool ran = false;
    auto result = FileLock(path).with_lock([&] { ran = true; });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::OpenFailed);
    EXPECT_FALSE(ran);
  }
  EXPECT_FALSE(fs::exists(outside / "created-through-link"));
}

// The directory of the lock removed under a running holder: a second process can
// then lock a new file at the same path, and renewing finds that out.
TEST_F(FileLockTest, RenewingFollowsTheFileAtThePath) {
  const fs::path sub = dir_.path() / "monitoring";
  fs::create_directory(sub);
  const fs::path path = sub / "watchdog.lock";
  auto held = FileLock(path).with_lock([&](HeldLock& lock) -> std::optional<ErrorKind> {
    EXPECT_TRUE(lock.renew().has_value()) << "an unchanged file is kept";
    fs::remove_all(sub);
    fs::create_directory(sub);
    {
      auto other = std::make_unique<Helper>(std::vector<std::string>{"hold", path.string()});
      EXPECT_EQ(other->read_line(), "locked") << "the old lock does not cover the new file";
      auto renewed = lock.renew();
      if (renewed) return std::nullopt;
      EXPECT_EQ(renewed.error().kind, ErrorKind::AlreadyLocked);
    }
    // The other holder is gone: the lock moves to the file at the path.
    EXPECT_TRUE(lock.renew().has_value());
    Helper late({"try", path.string(), (dir_.path() / "late-ran").string()});
    EXPECT_EQ(late.wait_exit(), 3);
    fs::remove(path);
    EXPECT_TRUE(lock.renew().has_value()) << "a missing file is created again";
    EXPECT_TRUE(fs::exists(path));
    return ErrorKind::AlreadyLocked;
  });
  ASSERT_TRUE(held.has_value()) << held.error().text();
  EXPECT_EQ(*held, ErrorKind::AlreadyLocked);
  EXPECT_FALSE(fs::exists(dir_.path() / "late-ran"));
}

// A folder moved away and straight back, or swapped for a link to itself and back,
// while the holder renews: a renewal may look while the path leads nowhere and open
// once it leads to the held file again, through the folder or through the link. That
// file is the holder's own: the renewal keeps its lock, and the descriptor it opened
// goes without taking the lock along, so a second process is still refused.
TEST_F(FileLockTest, RenewingNeverTakesItsOwnLockForAnothers) {
  const fs::path folder = dir_.path() / "config";
  const fs::path away = dir_.path() / "config.away";
  const fs::path path = folder / "watchdog.lock";
  // A round says whether each of its steps took place: nothing but this peer moves
  // the folder, and a round that did nothing would leave the renewals untried.
  struct Swap {
    const char* name;
    bool (*round)(const fs::path& folder, const fs::path& away);
  };
  const Swap swaps[] = {
      {"moved away and back",
       [](const fs::path& folder, const fs::path& away) {
         const bool moved = ::rename(folder.c_str(), away.c_str()) == 0;
         return ::rename(away.c_str(), folder.c_str()) == 0 && moved;
       }},
      {"swapped for a link and back",
       [](const fs::path& folder, const fs::path& away) {
         const bool moved = ::rename(folder.c_str(), away.c_str()) == 0;
         const bool linked = ::symlink(away.c_str(), folder.c_str()) == 0;
         const bool unlinked = ::unlink(folder.c_str()) == 0;
         return ::rename(away.c_str(), folder.c_str()) == 0 && moved && linked && unlinked;
       }},
  };
  fs::create_directory(folder);
  auto held = FileLock(path).with_lock([&](HeldLock& lock) {
    for (const Swap& swap : swaps) {
      SCOPED_TRACE(swap.name);
      std::atomic<bool> stop{false};
      std::atomic<bool> swap_failed{false};
      std::thread peer([&] {
        while (!stop.load()) {
          if (!swap.round(folder, away)) {
            swap_failed = true;
            return;
          }
        }
      });
      std::size_t kept = 0;
      std::optional<Error> failed;
      for (auto until = std::chrono::steady_clock::now() + 1s; !failed && std::chrono::steady_clock::now() < until;) {
        auto renewed = lock.renew();
        if (renewed) {
          ++kept;
        } else if (renewed.error().kind != ErrorKind::OpenFailed ||
                   renewed.error().cause != std::errc::no_such_file_or_directory) {
          // Only an open while the folder is away may fail.
          failed = renewed.error();
        }
      }
      stop = true;
      peer.join();
      EXPECT_FALSE(swap_failed.load()) << "a step of the swap failed";
      EXPECT_FALSE(failed.has_value()) << failed->text() << " after " << kept << " renewals";
      EXPECT_TRUE(lock.renew().has_value());
      Helper second({"try", path.string(), (dir_.path() / "second-ran").string()});
      EXPECT_EQ(second.wait_exit(), 3) << "the lock stays on the held file";
    }
  });
  ASSERT_TRUE(held.has_value()) << held.error().text();
  EXPECT_FALSE(fs::exists(dir_.path() / "second-ran"));
}

// How a renewal reaches the lock file: by its path, or as the entry of an open
// directory (the monitoring directory a pass listed).
struct Renewal {
  const char* name;
  tl::expected<void, Error> (*renew)(HeldLock& lock, const std::function<void()>& before_looking_again);
};

const Renewal kRenewals[] = {
    {"by the path", [](HeldLock& lock, const std::function<void()>& before_looking_again) {
       return lock.renew(before_looking_again);
     }},
    {"in the directory", [](HeldLock& lock, const std::function<void()>& before_looking_again) {
       auto directory = platform::OpenDirectory::open(lock.path().parent_path());
       if (!directory) return tl::expected<void, Error>(tl::unexpected(Error{ErrorKind::OpenFailed, directory.error()}));
       return lock.renew_in(*directory, before_looking_again);
     }},
};

// The held file has left the path (its folder moved away, say) and another process
// holds the file found there; that file leaves the path too, right after the attempt
// on it was refused. It says nothing of the file at the path now: the renewal looks
// again and takes the lock on the file it finds there, instead of leaving as if
// another watchdog held the lock.
TEST_F(FileLockTest, ARenewalLooksAgainWhenTheRefusingFileLeftThePath) {
  for (const Renewal& renewal : kRenewals) {
    SCOPED_TRACE(renewal.name);
    const fs::path sub = dir_.path() / renewal.name;
    fs::create_directory(sub);
    const fs::path path = sub / "watchdog.lock";
    auto outcome = FileLock(path).with_lock([&](HeldLock& lock) {
      fs::rename(path, sub / "moved-away.lock");
      auto other = start_holder_of(path);
      int looks_again = 0;
      auto renewed = renewal.renew(lock, [&] {
        if (looks_again++ == 0) fs::rename(path, sub / "taken-along.lock");
      });
      EXPECT_EQ(looks_again, 1);
      EXPECT_TRUE(renewed.has_value()) << renewed.error().text();
      Helper second({"try", path.string(), (sub / "second-ran").string()});
      EXPECT_EQ(second.wait_exit(), 3) << "the lock is on the file at the path";
    });
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    EXPECT_FALSE(fs::exists(sub / "second-ran"));
  }
}

// A folder moved away while its lock file is held, a new one made at its path and the
// old one put back: the renewal takes the lock on the new file, and the old file keeps
// its lock all the while, so that a second process never finds the folder free when it
// comes back. A file removed for good can never come back, and its descriptor goes.
TEST_F(FileLockTest, AFileMovedAwayWithItsFolderKeepsItsLockUntilItIsGoneForGood) {
  for (const Renewal& renewal : kRenewals) {
    SCOPED_TRACE(renewal.name);
    const fs::path folder = dir_.path() / renewal.name;
    const fs::path away = dir_.path() / (std::string(renewal.name) + ".away");
    const fs::path path = folder / "watchdog.lock";
    fs::create_directory(folder);
    const auto refused = [&](const fs::path& lock_path) {
      Helper second({"try", lock_path.string(), (dir_.path() / "second-ran").string()});
      return second.wait_exit() == 3;
    };
    auto outcome = FileLock(path).with_lock([&](HeldLock& lock) {
      const std::size_t descriptors = open_descriptors();
      fs::rename(folder, away);
      fs::create_directory(folder);
      ASSERT_TRUE(renewal.renew(lock, {}).has_value());
      EXPECT_TRUE(refused(path)) << "the new file is locked";
      EXPECT_TRUE(refused(away / "watchdog.lock")) << "the old file keeps its lock";

      fs::remove_all(folder);
      fs::rename(away, folder);
      EXPECT_TRUE(refused(path)) << "the old file is back with its lock";
      ASSERT_TRUE(renewal.renew(lock, {}).has_value());
      EXPECT_TRUE(refused(path));

      // Moved away again and again, each time with a new file made: only a few old
      // files keep their locks, and none once they are removed.
      for (int i = 0; i < 8; ++i) {
        fs::rename(folder, dir_.path() / ("gone-" + std::to_string(i)));
        fs::create_directory(folder);
        ASSERT_TRUE(renewal.renew(lock, {}).has_value());
      }
      EXPECT_LE(open_descriptors(), descriptors + 5);
      for (int i = 0; i < 8; ++i) fs::remove_all(dir_.path() / ("gone-" + std::to_string(i)));
      ASSERT_TRUE(renewal.renew(lock, {}).has_value());
      EXPECT_EQ(open_descriptors(), descriptors);
      EXPECT_TRUE(refused(path));
    });
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    EXPECT_FALSE(fs::exists(dir_.path() / "second-ran"));
  }
}

// The files a held lock keeps are the last four to leave the path, counted from when
// each last left it: a file whose folder comes back is the one the lock is on again,
// and leaves the path anew when its folder goes again. The oldest beyond four is let
// go, even while it exists.
TEST_F(FileLockTest, TheLastFourFilesToLeaveThePathKeepTheirLocks) {
  for (const Renewal& renewal : kRenewals) {
    SCOPED_TRACE(renewal.name);
    const fs::path base = dir_.path() / renewal.name;
    const fs::path folder = base / "config";
    const fs::path path = folder / "watchdog.lock";
    fs::create_directories(folder);
    // The exit code of a second process's try: 3 when refused, 0 when it took the lock.
    const auto second_try = [&](const fs::path& lock_path) {
      Helper second({"try", lock_path.string(), (base / "second-ran").string()});
      return second.wait_exit();
    };
    auto outcome = FileLock(path).with_lock([&](HeldLock& lock) {
      const auto leaves_for = [&](const std::string& name) { fs::rename(folder, base / name); };
      const auto renewed_with_a_new_folder = [&] {
        fs::create_directory(folder);
        return renewal.renew(lock, {}).has_value();
      };
      leaves_for("a");
      ASSERT_TRUE(renewed_with_a_new_folder());
      leaves_for("b");
      fs::rename(base / "a", folder);
      ASSERT_TRUE(renewal.renew(lock, {}).has_value()) << "the first file is back";
      leaves_for("a");
      for (const char* name : {"c", "d", "e"}) {
        ASSERT_TRUE(renewed_with_a_new_folder());
        leaves_for(name);
      }
      ASSERT_TRUE(renewed_with_a_new_folder());

      // Left the path, last first: e, d, c, a, and b before them.
      EXPECT_EQ(second_try(path), 3) << "the file at the path";
      for (const char* name : {"e", "d", "c", "a"}) {
        EXPECT_EQ(second_try(base / name / "watchdog.lock"), 3) << name << " keeps its lock";
      }
      EXPECT_EQ(second_try(base / "b" / "watchdog.lock"), 0) << "b is let go";
    });
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
  }
}

// What a renewal in an open directory does with what it finds there.
TEST_F(FileLockTest, RenewingInADirectoryTakesTheLockOnItsOwnFile) {
  const fs::path folder = dir_.path() / "monitoring";
  const fs::path path = folder / "watchdog.lock";
  fs::create_directory(folder);
  auto outcome = FileLock(path).with_lock([&](HeldLock& lock) {
    const auto renew_in = [&](const fs::path& where) {
      auto directory = platform::OpenDirectory::open(where);
      EXPECT_TRUE(directory.has_value());
      return lock.renew_in(*directory);
    };
    take_traces();
    EXPECT_TRUE(renew_in(folder).has_value()) << "the held file is there";
    EXPECT_TRUE(take_traces().empty()) << "nothing is tried on the held file";

    const fs::path others = dir_.path() / "others";
    fs::create_directory(others);
    {
      auto other = start_holder_of(others / "watchdog.lock");
      auto refused = renew_in(others);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().kind, ErrorKind::AlreadyLocked) << "another holds the file there";
    }

    const fs::path odd = dir_.path() / "odd";
    fs::create_directories(odd / "watchdog.lock");
    auto unusable = renew_in(odd);
    ASSERT_FALSE(unusable.has_value());
    EXPECT_EQ(unusable.error().kind, ErrorKind::OpenFailed);

    // Removed after it was opened: no file can be made in it.
    const fs::path removed = dir_.path() / "removed";
    fs::create_directory(removed);
    auto directory = platform::OpenDirectory::open(removed);
    ASSERT_TRUE(directory.has_value());
    fs::remove(removed);
    auto gone = lock.renew_in(*directory);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().kind, ErrorKind::OpenFailed);
    EXPECT_EQ(gone.error().cause, std::errc::no_such_file_or_directory);

    Helper second({"try", path.string(), (dir_.path() / "second-ran").string()});
    EXPECT_EQ(second.wait_exit(), 3) << "the lock held is kept on every failure";

    // A directory without a lock file gets one, and the lock.
    const fs::path fresh = dir_.path() / "fresh";
    fs::create_directory(fresh);
    EXPECT_TRUE(renew_in(fresh).has_value());
    Helper third({"try", (fresh / "watchdog.lock").string(), (dir_.path() / "third-ran").string()});
    EXPECT_EQ(third.wait_exit(), 3);
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
  EXPECT_FALSE(fs::exists(dir_.path() / "second-ran"));
  EXPECT_FALSE(fs::exists(dir_.path() / "third-ran"));
}

}  // namespace
}  // namespace quorent::locking
