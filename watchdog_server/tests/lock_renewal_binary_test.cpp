// The real WD-Quorent binary while its configuration folder is moved away and back,
// or swapped for a link and back, as fast as a peer can: the renewal of its lock
// before each pass must never take the watchdog's own lock for another's.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "https_test_kit/test_server.h"
#include "test_support/temp_dir.h"
#include "test_support/temp_env.h"
#include "test_support/wd_test_child.h"
#include "watchdog_process.h"

namespace quorent::watchdog_server {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using watchdog_process::eventually;
using watchdog_process::lock_taken;
using watchdog_process::occurrences;
using watchdog_process::Watchdog;

// Never a browser from a test.
const std::vector<std::string> kEnvironment{"GITPOD_REPO_ROOT=test"};

// The configuration folder "Quorent" and where a peer puts it meanwhile, named
// through an open descriptor of the folder above so that a swap costs no walk of
// the whole path: the faster the swaps, the likelier one falls between two steps of
// the watchdog.
struct Place {
  int parent;
  fs::path folder;
  // When given, set as the folder is first tried back: until then nothing but a
  // watchdog can have filled its path.
  std::chrono::steady_clock::time_point* put_back_tried = nullptr;
};

// The folder back at its path. The watchdog may have made a new one there while it
// was away; that goes.
void put_back(const Place& place) {
  if (place.put_back_tried) *place.put_back_tried = std::chrono::steady_clock::now();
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
       // No link when the watchdog made the folder again first: that folder stays, and
       // put_back removes it.
       if (::symlinkat("Quorent.away", place.parent, "Quorent") == 0) ::unlinkat(place.parent, "Quorent", 0);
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
// How long a second watchdog may take to end, or to show a wrong in its log: its start
// and its exit on a machine whose every core is busy, under the sanitizers.
constexpr auto kSettled = 90s;

// A watchdog started in a folder of its own with one announced process, and the swap
// a peer churns its configuration folder with.
struct Supervised {
  const Swap* swap = nullptr;
  fs::path root;
  fs::path folder;
  std::optional<test_support::TestChild> product;
  std::string key;
  std::unique_ptr<Watchdog> watchdog;

  void start(const fs::path& at, const Swap& by, const std::vector<std::string>& args) {
    swap = &by;
    root = at;
    folder = root / "config/Quorent";
    fs::create_directories(folder / "monitoring");
    product.emplace(test_support::TestChild::start({}));
    key = std::to_string(product->pid()) + "-Quorent.exe";
    std::ofstream{folder / "monitoring" / key};
    watchdog = std::make_unique<Watchdog>(root, args, kEnvironment);
  }
};

struct Round : Supervised {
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
  const auto passes = [&] { return occurrences(round.watchdog->err_so_far(), kPass); };
  const auto next_pass = [&](std::size_t seen, auto&& meanwhile) {
    for (auto until = std::chrono::steady_clock::now() + 4 * kPause;
         passes() == seen && round.watchdog->alive() && std::chrono::steady_clock::now() < until;) {
      meanwhile();
    }
  };
  const auto until = std::chrono::steady_clock::now() + 10 * kPause;
  next_pass(0, [] { std::this_thread::sleep_for(20ms); });
  while (round.churned < kChurnedPasses && round.watchdog->alive() && std::chrono::steady_clock::now() < until) {
    const std::string log = round.watchdog->err_so_far();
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
    round->start(dir() / ("round-" + std::to_string(i)), kSwaps[i % std::size(kSwaps)], args);
    peers.emplace_back(churn_around_renewals, std::ref(*round));
    rounds.push_back(std::move(round));
    std::this_thread::sleep_for(kPause / kRounds);
  }
  peers.clear();

  int supervising = 0;
  for (auto& round : rounds) {
    SCOPED_TRACE(round->root.filename().string() + ", " + round->swap->name);
    if (!round->watchdog->alive()) {
      const auto finished = round->watchdog->wait(5s);
      ADD_FAILURE() << "the watchdog ended with code " << finished.code << " after " << round->swaps.load()
                    << " swaps:\n"
                    << finished.err;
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
        << round->watchdog->err_so_far();
    seconds.push_back(std::make_unique<Watchdog>(round->root, args, kEnvironment));
  }
  for (auto& second : seconds) {
    const auto finished = second->wait(60s);
    EXPECT_EQ(finished.code, 0) << finished.err;
    EXPECT_THAT(finished.err, HasSubstr("terminating because another watchdog is already running."));
  }
  for (auto& round : rounds) {
    std::ofstream(round->root / "data/Quorent/exit_signal") << "stop";
    const auto finished = round->watchdog->wait(60s);
    EXPECT_EQ(finished.code, 101) << finished.err;
    EXPECT_THAT(finished.err, ::testing::Not(HasSubstr("another watchdog is already running")));
  }
}

// The first watchdog, and the second ones started during the churn.
struct Side : Supervised {
  std::vector<std::unique_ptr<Watchdog>> seconds;
  std::size_t passes_before_seconds = 0;
  // The first's monitoring folder as a listing's line names it.
  std::string identity;
  // The longest the folder was away before the peer tried to put it back: the longest
  // a watchdog can have found its path empty before making a folder there. Written by
  // the peer only, read once it is joined.
  std::chrono::steady_clock::duration longest_away{};
};

// A folder away this long may have been away through all the looks of a watchdog
// that found it missing (ten, 5 ms apart): a peer waiting for a core on a busy machine
// can keep it away so long. A shorter absence cannot.
constexpr auto kLongAway = 45ms;

// What a second watchdog's log shows it did beside the first, one line per wrong. It
// may run a pass (`may_pass`) only where the first's folder can have been away through
// all of its looks: on a folder of its own, listed under its own lock ("listed
// <folder> (device, inode) under the lock") and empty, or with no listing at all (that
// folder gone again before it could be listed). It never lists the first's folder
// (`firsts_folder`, its device and inode as a listing's line gives them), never runs a
// pass on a listing it did not make under its own lock, and never watches a process or
// removes a file.
std::vector<std::string> wrongs_of_a_second(const std::string& err, const std::string& firsts_folder, bool may_pass) {
  std::vector<std::string> wrongs;
  bool listed_its_own = false;
  // Said once for a stretch of passes that list nothing.
  bool unlistable = false;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("could not make or list the monitoring directory") != std::string::npos) unlistable = true;
    if (line.find("can be listed again") != std::string::npos) unlistable = false;
    if (line.find(") under the lock") != std::string::npos) {
      if (line.find(firsts_folder) != std::string::npos) {
        wrongs.push_back("listed the first's folder: " + line);
      } else {
        listed_its_own = true;
      }
    }
    if (line.find("watching new process") != std::string::npos) wrongs.push_back("watched: " + line);
    if (line.find(kPass) != std::string::npos) {
      if (!may_pass) wrongs.push_back("a pass, though the folder was never away for long: " + line);
      if (!listed_its_own && !unlistable) wrongs.push_back("a pass on a listing not under its own lock: " + line);
      if (line.find("removed 0 ") == std::string::npos) wrongs.push_back("removed files: " + line);
      listed_its_own = false;
    }
  }
  return wrongs;
}

// Second watchdogs started while the first's configuration folder is moved away and
// straight back, or swapped for a link and back, in a tight loop: a second one meets
// the folder away, or a folder the first made while it was, or the first's folder
// back. None ever runs a pass beside the first, which runs its passes all along; none
// watches the first's process; each leaves with 0 as refused. Only where the folder
// was away long enough for a second one to meet it away through all of its looks (the
// peer waiting for a core on a busy machine) may that one run a pass, on a folder of
// its own, empty, and leave at its next pass. The first keeps supervising its process
// with its lock.
TEST_F(LockRenewalBinary, SecondWatchdogsStartedDuringTheChurnNeverRunAPassBesideTheFirst) {
  https_test_kit::clear_proxy_environment();
  https_test_kit::TestServer sink;
  const std::vector<std::string> args{"--log_to_stderr", "--log-level", "debug", "--notify-url", sink.url("")};
  // Spread over one pause between the first's passes, so that starts fall around its
  // renewal and its listing.
  constexpr int kSeconds = 8;

  std::vector<std::unique_ptr<Side>> sides;
  for (const Swap& swap : kSwaps) {
    auto side = std::make_unique<Side>();
    side->start(dir() / ("side-" + std::to_string(sides.size())), swap, args);
    sides.push_back(std::move(side));
  }
  for (auto& side : sides) {
    ASSERT_TRUE(eventually([&] { return occurrences(side->watchdog->err_so_far(), kPass) > 0; }))
        << side->watchdog->err_so_far();
  }

  for (auto& side : sides) {
    struct stat folder {};
    ASSERT_EQ(::stat((side->folder / "monitoring").c_str(), &folder), 0);
    side->identity = "(device " + std::to_string(folder.st_dev) + ", inode " + std::to_string(folder.st_ino) + ")";
  }

  std::atomic<bool> stop{false};
  std::vector<std::jthread> peers;
  for (auto& side : sides) {
    peers.emplace_back([&stop, &side = *side] {
      const int parent = ::open(side.folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      std::chrono::steady_clock::time_point put_back_tried;
      const Place place{parent, side.folder, &put_back_tried};
      while (!stop.load()) {
        for (int i = 0; i < 64; ++i) {
          const auto began = std::chrono::steady_clock::now();
          side.swap->round(place);
          side.longest_away = std::max(side.longest_away, put_back_tried - began);
        }
      }
      ::close(parent);
    });
  }
  for (auto& side : sides) side->passes_before_seconds = occurrences(side->watchdog->err_so_far(), kPass);
  for (int i = 0; i < kSeconds; ++i) {
    for (auto& side : sides) side->seconds.push_back(std::make_unique<Watchdog>(side->root, args, kEnvironment));
    std::this_thread::sleep_for(kPause / kSeconds);
  }
  // The churn goes on until the first has run a pass since the seconds began, and
  // for a pause at most while seconds still run.
  eventually(
      [&] {
        for (auto& side : sides) {
          if (occurrences(side->watchdog->err_so_far(), kPass) <= side->passes_before_seconds) return false;
          for (auto& second : side->seconds) {
            if (second->alive()) return false;
          }
        }
        return true;
      },
      kPause);
  stop = true;
  peers.clear();

  for (auto& side : sides) {
    SCOPED_TRACE(side->swap->name);
    const bool may_pass = side->longest_away >= kLongAway;
    SCOPED_TRACE("the folder away for at most " +
                 std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(side->longest_away).count()) +
                 " us at a time");
    const auto wrongs = [&](const std::string& err) { return wrongs_of_a_second(err, side->identity, may_pass); };
    for (auto& second : side->seconds) {
      // Judged by what it did, however slowly a busy machine lets it start or exit: a
      // refused one says so and ends; a wrong shows in its log while it stays.
      eventually([&] { return !second->alive() || !wrongs(second->err_so_far()).empty(); }, kSettled);
      if (second->alive()) {
        const std::string err = second->err_so_far();
        const auto found = wrongs(err);
        ADD_FAILURE() << (found.empty() ? "a second watchdog stayed" : found.front()) << ":\n" << err;
        continue;
      }
      const auto finished = second->wait();
      EXPECT_EQ(finished.code, 0) << finished.err;
      EXPECT_THAT(finished.err, HasSubstr("terminating because another watchdog is already running."));
      EXPECT_THAT(wrongs(finished.err), ::testing::IsEmpty()) << finished.err;
    }
    ASSERT_TRUE(side->watchdog->alive()) << side->watchdog->wait(5s).err;
    EXPECT_GT(occurrences(side->watchdog->err_so_far(), kPass), side->passes_before_seconds)
        << "the first ran its passes meanwhile";
  }

  for (auto& side : sides) {
    SCOPED_TRACE(side->swap->name);
    // A pass that met the folder away may have forgotten the process; the next one
    // watches it again.
    EXPECT_TRUE(eventually([&] {
      const std::string log = side->watchdog->err_so_far();
      return occurrences(log, "watching new process " + side->key) >
             occurrences(log, "stop watching process " + side->key);
    }, 30s)) << side->watchdog->err_so_far();
    EXPECT_TRUE(lock_taken(side->folder / "monitoring/watchdog.lock"));
    std::ofstream(side->root / "data/Quorent/exit_signal") << "stop";
    const auto finished = side->watchdog->wait(60s);
    EXPECT_EQ(finished.code, 101) << finished.err;
    EXPECT_THAT(finished.err, ::testing::Not(HasSubstr("another watchdog is already running")));
  }
}

}  // namespace
}  // namespace quorent::watchdog_server
