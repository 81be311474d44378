// The real WD-Quorent binary while its configuration folder is moved away and back,
// or swapped for a link and back, as fast as a peer can: the renewal of its lock
// before each pass must never take the watchdog's own lock for another's.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "https_test_kit/test_server.h"
#include "test_support/temp_dir.h"
#include "test_support/temp_env.h"
#include "test_support/wd_test_child.h"

extern char** environ;

namespace quorent::watchdog_server {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// One watchdog with its home, XDG folders and product folders inside `root`;
// standard error goes to a file there. Killed and reaped at the end if still running.
class Watchdog {
 public:
  Watchdog(const fs::path& root, std::vector<std::string> args) : err_path_(root / next_name()) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_", 0) != 0 && entry.rfind("QUORENT_", 0) != 0) {
        env.push_back(entry);
      }
    }
    for (const char* name : {"home/.config", "data/Quorent"}) fs::create_directories(root / name);
    env.push_back("HOME=" + (root / "home").string());
    env.push_back("XDG_CONFIG_HOME=" + (root / "home/.config").string());
    env.push_back("QUORENT_CONFIG_LOCATION=" + (root / "config").string());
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
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, QUORENT_WD_BINARY, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Watchdog(const Watchdog&) = delete;
  ~Watchdog() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool alive() const {
    siginfo_t info{};
    return pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }

  // The exit code (128 + signal for a signal), or nothing when it outlives `deadline`.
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

  std::string err() const { return test_support::read_file(err_path_); }

 private:
  static std::string next_name() {
    static std::atomic<int> counter{0};
    return "err-" + std::to_string(counter++) + ".txt";
  }

  fs::path err_path_;
  pid_t pid_ = -1;
};

template <typename F>
bool eventually(F done, std::chrono::seconds deadline) {
  for (auto until = std::chrono::steady_clock::now() + deadline; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// True while some process holds the lock on the file now at `lock`.
bool lock_taken(const fs::path& lock) {
  int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return taken;
}

// The configuration folder "Quorent" and where a peer puts it meanwhile, named
// through an open descriptor of the folder above so that a swap costs no walk of
// the whole path: the faster the swaps, the likelier one falls between two steps of
// the watchdog.
struct Place {
  int parent;
  fs::path folder;
};

// The folder back at its path. The watchdog may have made a new one there while it
// was away; that goes.
void put_back(const Place& place) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::renameat(place.parent, "Quorent.away", place.parent, "Quorent") == 0 || errno == ENOENT) return;
    std::error_code ignored;
    fs::remove_all(place.folder, ignored);
  }
}

// One swap of the configuration folder and back, as fast as it goes; the folder is
// at its path again at the end of it.
struct Swap {
  const char* name;
  void (*round)(const Place& place);
};

const Swap kSwaps[] = {
    {"moved away and back",
     [](const Place& place) {
       ::renameat(place.parent, "Quorent", place.parent, "Quorent.away");
       put_back(place);
     }},
    {"swapped for a link and back",
     [](const Place& place) {
       ::renameat(place.parent, "Quorent", place.parent, "Quorent.away");
       (void)::symlinkat("Quorent.away", place.parent, "Quorent");
       // A folder the watchdog made meanwhile stays; put_back removes it.
       ::unlinkat(place.parent, "Quorent", 0);
       put_back(place);
     }},
};

// Watchdogs at once, each in a folder of its own with a peer of its own and the
// swaps taken in turn: each is a round, and every round must keep supervising. A
// renewal meets the churn at the wrong moment only now and then, so many renewals
// are churned: rounds times passes.
constexpr int kRounds = 16;
constexpr int kChurnedPasses = 3;
// The pause between passes. A peer churns from a little before its watchdog's next
// pass is due until that pass is seen, about a second per pass; the watchdogs start
// spread over one pause, so that few peers churn at once.
constexpr auto kPause = 8s;
constexpr auto kLead = 500ms;
constexpr std::string_view kPass = "old monitoring files";

struct Round {
  const Swap* swap = nullptr;
  fs::path root;
  fs::path folder;
  std::optional<test_support::TestChild> product;
  std::string key;
  std::unique_ptr<Watchdog> watchdog;
  std::atomic<std::uint64_t> swaps{0};
  std::atomic<int> churned{0};
};

// The peer of one round: it churns around the renewals of the passes that follow
// one whose scan saw the product. A scan meets the folder away now and then and
// misses the product's file; the pass after it is left alone, so that no run of
// such scans reaches the idle limit.
void churn_around_renewals(Round& round) {
  const int parent = ::open(round.folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const Place place{parent, round.folder};
  const auto passes = [&] { return occurrences(round.watchdog->err(), kPass); };
  const auto next_pass = [&](std::size_t seen, auto&& meanwhile) {
    for (auto until = std::chrono::steady_clock::now() + 4 * kPause;
         passes() == seen && round.watchdog->alive() && std::chrono::steady_clock::now() < until;) {
      meanwhile();
    }
  };
  const auto until = std::chrono::steady_clock::now() + 10 * kPause;
  next_pass(0, [] { std::this_thread::sleep_for(20ms); });
  while (round.churned < kChurnedPasses && round.watchdog->alive() && std::chrono::steady_clock::now() < until) {
    const std::string log = round.watchdog->err();
    const std::size_t seen = occurrences(log, kPass);
    if (occurrences(log, "watching new process " + round.key) <=
        occurrences(log, "stop watching process " + round.key)) {
      next_pass(seen, [] { std::this_thread::sleep_for(20ms); });
      continue;
    }
    std::this_thread::sleep_for(kPause - kLead);
    // Reading the log between swaps would slow them down.
    next_pass(seen, [&] {
      for (auto stop = std::chrono::steady_clock::now() + 5ms; std::chrono::steady_clock::now() < stop;) {
        round.swap->round(place);
        round.swaps.fetch_add(1);
      }
    });
    ++round.churned;
    // A pass that missed the product's file may have removed it on forgetting the
    // product, after the folder came back; a product announces itself again.
    if (!fs::exists(round.folder / "monitoring" / round.key)) std::ofstream{round.folder / "monitoring" / round.key};
  }
  ::close(parent);
}

class LockRenewalBinary : public test_support::TempDirTest {};

// Lone watchdogs whose configuration folder, lock file and all, a peer moves away
// and straight back, or swaps for a link to it and back, in a tight loop. While the
// folder is away a renewal finds no lock file at the path; by its open the path may
// lead to the held file again, through the folder or through the link, and the lock
// on it is refused: by the watchdog's own lock, not another watchdog's. Each keeps
// supervising, and once the peers stop a second watchdog is refused by the lock the
// first really holds.
TEST_F(LockRenewalBinary, ALoneWatchdogKeepsSupervisingWhileItsFolderComesAndGoes) {
  https_test_kit::clear_proxy_environment();
  https_test_kit::TestServer sink;
  const std::vector<std::string> args{"--log_to_stderr", "--log-level", "debug", "--notify-url", sink.url("")};

  std::vector<std::unique_ptr<Round>> rounds;
  // Joined also when a start fails half-way, while the rounds they churn still exist.
  std::vector<std::jthread> peers;
  for (int i = 0; i < kRounds; ++i) {
    auto round = std::make_unique<Round>();
    round->swap = &kSwaps[i % std::size(kSwaps)];
    round->root = dir() / ("round-" + std::to_string(i));
    round->folder = round->root / "config/Quorent";
    fs::create_directories(round->folder / "monitoring");
    round->product.emplace(test_support::TestChild::start({}));
    round->key = std::to_string(round->product->pid()) + "-Quorent.exe";
    std::ofstream{round->folder / "monitoring" / round->key};
    round->watchdog = std::make_unique<Watchdog>(round->root, args);
    peers.emplace_back(churn_around_renewals, std::ref(*round));
    rounds.push_back(std::move(round));
    std::this_thread::sleep_for(kPause / kRounds);
  }
  peers.clear();

  int supervising = 0;
  for (auto& round : rounds) {
    SCOPED_TRACE(round->root.filename().string() + ", " + round->swap->name);
    if (!round->watchdog->alive()) {
      const std::optional<int> code = round->watchdog->wait(5s);
      ADD_FAILURE() << "the watchdog ended with code " << code.value_or(-1) << " after " << round->swaps.load()
                    << " swaps:\n"
                    << round->watchdog->err();
      continue;
    }
    ++supervising;
    EXPECT_EQ(round->churned, kChurnedPasses) << "the passes stalled";
  }
  EXPECT_EQ(supervising, kRounds) << "rounds that kept supervising";
  if (supervising != kRounds) return;

  // The next pass places the lock on the file at the path again, if it had moved to
  // a folder the watchdog made while the folder was away.
  std::vector<std::unique_ptr<Watchdog>> seconds;
  for (auto& round : rounds) {
    ASSERT_TRUE(eventually([&] { return lock_taken(round->folder / "monitoring/watchdog.lock"); }, 60s))
        << round->watchdog->err();
    seconds.push_back(std::make_unique<Watchdog>(round->root, args));
  }
  for (auto& second : seconds) {
    EXPECT_EQ(second->wait(60s), 0) << second->err();
    EXPECT_THAT(second->err(), HasSubstr("terminating because another watchdog is already running."));
  }
  for (auto& round : rounds) {
    std::ofstream(round->root / "data/Quorent/exit_signal") << "stop";
    EXPECT_EQ(round->watchdog->wait(60s), 101) << round->watchdog->err();
    EXPECT_THAT(round->watchdog->err(), ::testing::Not(HasSubstr("another watchdog is already running")));
  }
}

}  // namespace
}  // namespace quorent::watchdog_server
