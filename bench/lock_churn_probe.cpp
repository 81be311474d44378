// Whether a watchdog keeps supervising, alone, while a peer moves its configuration
// folder away and straight back, or swaps it for a link and back, as fast as it can.
// Each round is a fresh watchdog in a temporary home with one announced process
// ("sleep"); once its first pass is done the peer churns for SECONDS at least. During
// the churn, at a random moment within the first pause between passes (8 s), a second
// watchdog starts against the same folders; the churn goes on until the second has
// ended (killed after 40 s) and the first has run a pass since the second started
// (20 s at most). Then the round checks that the first still runs, that a third
// watchdog started against its lock leaves with 0 and "another watchdog is already
// running", and that the exit signal ends the first with 101. AT_ONCE rounds run side
// by side.
//
//   lock_churn_probe WATCHDOG [move|link] [ROUNDS] [SECONDS] [AT_ONCE]
//       (defaults: move, 6 rounds, 10 s, 1 at once)
//
// Of the second watchdog, each round tells how it ended and whether:
//   - both ran a pass: it ran a pass (its per-pass debug line "old monitoring files")
//     and the first ran one too since the second started;
//   - of those, over the first's folder: its listing line "listed <folder> (device D,
//     inode I) under the lock" names the first's monitoring folder (the one it was
//     started with, which exists throughout), or it watched the first's process, the
//     one way a watchdog without that line shows it;
//   - it watched the first's process ("watching new process <pid>-Quorent.exe").
// Of the first: whether it kept supervising (still running after the churn, with its
// lock), and how often it stopped watching its process, which lives all along.
//
// Prints one line per round and then a summary; exits 0 only when every round kept
// supervising, refused the second and the third watchdog, ended on the exit signal,
// and no two watchdogs ran a pass at once. Analytics go to an endpoint on 127.0.0.1.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "https_test_kit/test_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPass = "old monitoring files";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& err) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit code (128 + signal), or nothing when the process outlives `deadline`.
std::optional<int> wait_for(pid_t pid, std::chrono::seconds deadline) {
  for (auto until = Clock::now() + deadline; Clock::now() < until;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

bool alive(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

bool lock_taken(const fs::path& lock) {
  int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return taken;
}

// The folder back at its path; what the watchdog made there meanwhile goes.
void put_back(int parent, const fs::path& folder) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::renameat(parent, "Quorent.away", parent, "Quorent") == 0 || errno == ENOENT) return;
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
}

void swap_once(bool link, int parent, const fs::path& folder) {
  ::renameat(parent, "Quorent", parent, "Quorent.away");
  // No link when the watchdog made the folder again first: put_back removes that
  // folder.
  if (link && ::symlinkat("Quorent.away", parent, "Quorent") == 0) ::unlinkat(parent, "Quorent", 0);
  put_back(parent, folder);
}

struct Outcome {
  bool kept = false;
  // Only when kept: a third watchdog left with 0 as refused; the exit signal ended
  // the first with 101.
  bool third_refused = false;
  bool signal_ended = false;
  // The second watchdog, started during the churn.
  bool second_refused = false;
  bool both_passed = false;
  bool second_listed_first = false;
  bool second_watched_first = false;
  // The first ran no pass between the second's start and the end of the churn.
  bool first_stalled = false;
  // Times the first stopped watching its process, alive all along.
  std::size_t first_unwatched = 0;
  std::size_t renewals = 0;
  std::string text;
};

// The last line a watchdog logged, without the lines of a stack that follow it.
std::string last_line(const std::string& log) {
  const auto end = log.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  const auto start = log.rfind("\n[", end);
  const auto from = start == std::string::npos ? 0 : start + 1;
  return log.substr(from, log.find('\n', from) - from);
}

// "device D, inode I" of a folder, as the pass's listing line gives it.
std::string identity(const fs::path& folder) {
  struct stat info{};
  if (::stat(folder.c_str(), &info) != 0) return "unknown folder";
  return "(device " + std::to_string(info.st_dev) + ", inode " + std::to_string(info.st_ino) + ") under the lock";
}

Outcome run_round(const std::string& watchdog, bool link, std::chrono::seconds churn, const std::string& url,
                  unsigned seed) {
  Outcome outcome;
  std::string pattern = (fs::temp_directory_path() / "quorent-lock-churn-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {.text = "no temporary folder"};
  const fs::path root = pattern;
  const fs::path folder = root / "config/Quorent";
  for (const fs::path& dir : {root / "home/.config", root / "data/Quorent", folder / "monitoring"}) {
    fs::create_directories(dir);
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool dropped = false;
    for (const char* prefix : {"HOME=", "XDG_", "QUORENT_", "http_proxy=", "https_proxy=", "HTTP_PROXY=",
                               "HTTPS_PROXY=", "ALL_PROXY=", "all_proxy="}) {
      dropped = dropped || entry.rfind(prefix, 0) == 0;
    }
    if (!dropped) env.push_back(entry);
  }
  env.push_back("HOME=" + (root / "home").string());
  env.push_back("XDG_CONFIG_HOME=" + (root / "home/.config").string());
  env.push_back("QUORENT_CONFIG_LOCATION=" + (root / "config").string());
  env.push_back("QUORENT_DATA_LOCATION=" + (root / "data").string());
  env.push_back("GITPOD_REPO_ROOT=bench");

  const pid_t product = spawn({"/bin/sleep", "3600"}, env, "/dev/null");
  const std::string key = std::to_string(product) + "-Quorent.exe";
  std::ofstream{folder / "monitoring" / key};
  const std::string first_folder = identity(folder / "monitoring");
  const std::vector<std::string> args{watchdog, "--log_to_stderr", "--log-level", "debug", "--notify-url", url};
  const fs::path err = root / "err.txt";
  const pid_t first = spawn(args, env, err);
  const auto passes = [&] { return occurrences(read_text(err), kPass); };

  for (auto until = Clock::now() + 60s; passes() == 0 && alive(first) && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  const std::size_t before = passes();
  const fs::path second_err = root / "second.txt";
  std::optional<int> second;
  {
    std::atomic<bool> stop{false};
    std::thread peer([&] {
      const int parent = ::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      while (!stop.load()) {
        for (int i = 0; i < 64; ++i) swap_once(link, parent, folder);
      }
      ::close(parent);
    });
    const auto began = Clock::now();
    std::mt19937 random(seed);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 7999)(random)));
    const std::size_t before_second = passes();
    const pid_t started = spawn(args, env, second_err);
    second = wait_for(started, 40s);
    if (!second) {
      ::kill(started, SIGKILL);
      ::waitpid(started, nullptr, 0);
    }
    for (auto until = Clock::now() + 20s; passes() == before_second && alive(first) && Clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    outcome.first_stalled = passes() == before_second;
    std::this_thread::sleep_until(began + churn);
    stop = true;
    peer.join();
  }
  outcome.renewals = passes() - before;
  const std::string second_log = read_text(second_err);
  outcome.second_refused = second == 0 && second_log.find("another watchdog is already running") != std::string::npos;
  outcome.second_watched_first = second_log.find("watching new process " + key) != std::string::npos;
  outcome.both_passed = second_log.find(kPass) != std::string::npos && !outcome.first_stalled;
  outcome.second_listed_first = outcome.second_watched_first || second_log.find(first_folder) != std::string::npos;
  outcome.text = "a second watchdog started during the churn " +
                 (outcome.second_refused ? std::string("left with 0 as refused")
                                         : "ended otherwise (" + std::to_string(second.value_or(-1)) + ")") +
                 (outcome.both_passed ? ", both ran a pass" : "") +
                 (outcome.second_listed_first ? ", the second over the first's folder" : "") +
                 (outcome.second_watched_first ? ", the second watched the first's process" : "") +
                 (outcome.first_stalled ? ", the first ran no pass meanwhile" : "") + "; ";

  if (!alive(first)) {
    const int code = wait_for(first, 5s).value_or(-1);
    const bool refused = read_text(err).find("another watchdog is already running") != std::string::npos;
    outcome.text += "the first ended with " + std::to_string(code) + (refused ? ", as refused by another watchdog" : "") +
                    " after \"" + last_line(read_text(err)) + "\"";
  } else {
    outcome.kept = true;
    const fs::path lock = folder / "monitoring/watchdog.lock";
    for (auto until = Clock::now() + 30s; !lock_taken(lock) && Clock::now() < until;) std::this_thread::sleep_for(20ms);
    const fs::path third_err = root / "third.txt";
    const std::optional<int> third = wait_for(spawn(args, env, third_err), 120s);
    const bool refused = read_text(third_err).find("another watchdog is already running") != std::string::npos;
    std::ofstream(root / "data/Quorent/exit_signal") << "stop";
    const std::optional<int> ended = wait_for(first, 60s);
    outcome.third_refused = third == 0 && refused;
    outcome.signal_ended = ended == 101;
    outcome.text += "the first kept supervising; a third watchdog " +
                    (outcome.third_refused ? std::string("left with 0 as refused")
                                           : "ended otherwise (" + std::to_string(third.value_or(-1)) + ")") +
                    "; the exit signal ended the first with " + std::to_string(ended.value_or(-1));
  }
  outcome.first_unwatched = occurrences(read_text(err), "stop watching process " + key);
  outcome.text += "; the first stopped watching its process " + std::to_string(outcome.first_unwatched) + " times";
  if (alive(first)) {
    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
  }
  ::kill(product, SIGKILL);
  ::waitpid(product, nullptr, 0);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lock_churn_probe WATCHDOG [move|link] [ROUNDS] [SECONDS] [AT_ONCE]\n");
    return 2;
  }
  const std::string watchdog = fs::absolute(argv[1]).string();
  const bool link = argc > 2 && std::string_view(argv[2]) == "link";
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 6;
  const std::chrono::seconds churn(argc > 4 ? std::atoi(argv[4]) : 10);
  const int at_once = std::max(1, argc > 5 ? std::atoi(argv[5]) : 1);
  if (rounds < 1 || churn.count() < 1) return 2;

  quorent::https_test_kit::clear_proxy_environment();
  quorent::https_test_kit::TestServer sink;
  std::mutex print;
  std::atomic<int> next{0};
  std::atomic<int> kept{0};
  std::atomic<int> third_refused{0};
  std::atomic<int> signalled{0};
  std::atomic<int> second_refused{0};
  std::atomic<int> both_passed{0};
  std::atomic<int> over_first{0};
  std::atomic<int> watched{0};
  std::atomic<int> stalled{0};
  std::atomic<int> unwatched_rounds{0};
  std::atomic<std::size_t> unwatched{0};
  std::atomic<std::size_t> renewals{0};
  std::random_device seeds;
  const unsigned first_seed = seeds();
  std::vector<std::thread> workers;
  for (int w = 0; w < at_once; ++w) {
    workers.emplace_back([&] {
      for (int round = next++; round < rounds; round = next++) {
        Outcome outcome = run_round(watchdog, link, churn, sink.url(""), first_seed + static_cast<unsigned>(round));
        kept += outcome.kept ? 1 : 0;
        third_refused += outcome.third_refused ? 1 : 0;
        signalled += outcome.signal_ended ? 1 : 0;
        second_refused += outcome.second_refused ? 1 : 0;
        both_passed += outcome.both_passed ? 1 : 0;
        over_first += outcome.second_listed_first ? 1 : 0;
        watched += outcome.second_watched_first ? 1 : 0;
        stalled += outcome.first_stalled ? 1 : 0;
        unwatched_rounds += outcome.first_unwatched > 0 ? 1 : 0;
        unwatched += outcome.first_unwatched;
        renewals += outcome.renewals;
        std::lock_guard<std::mutex> lock(print);
        std::printf("round %d: %zu renewals under the churn, %s\n", round + 1, outcome.renewals, outcome.text.c_str());
        std::fflush(stdout);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  std::printf("%s, %d rounds of %lld s: a second watchdog started during the churn left with 0 as refused in %d; "
              "both ran a pass in %d (over the first's folder in %d); the second watched the first's process in %d; "
              "the first kept supervising in %d (%zu renewals under the churn, no pass while the second ran in %d), "
              "and stopped watching its live process in %d rounds (%zu times); after the churn a third watchdog left "
              "with 0 as refused in %d and the exit signal ended the first with 101 in %d\n",
              link ? "swapped for a link and back" : "moved away and back", rounds,
              static_cast<long long>(churn.count()), second_refused.load(), both_passed.load(), over_first.load(),
              watched.load(), kept.load(), renewals.load(), stalled.load(), unwatched_rounds.load(), unwatched.load(),
              third_refused.load(), signalled.load());
  const bool all = kept == rounds && second_refused == rounds && third_refused == rounds && signalled == rounds;
  return all && both_passed == 0 && over_first == 0 && watched == 0 ? 0 : 1;
}
