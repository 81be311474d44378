// Watchdogs started together against a peer that saves the configuration in a
// tight loop, as the product's processes and editors save it: does the peer's
// last save survive their write-backs?
//
//   concurrent_write_back_probe WD-QUORENT WATCHDOGS TRIALS [PEER]
//
// PEER is how the peer saves: "rename" (the default: a whole new file renamed
// over the old one), "truncate" (in place: the file at the path opened with
// truncation, then written) or "cut" (in place: written over, then cut to its
// length). A peer saving in place writes into whatever file stands at the path
// when it opens it, a watchdog's own file between its swaps included.
//
// Each trial starts WATCHDOGS copies of the real binary at once on a record they
// all migrate (the port 5555, and no git files for the identity keys) while the
// peer saves a distinct version each time, with unknown keys at two levels. The
// peer watches the folder and mostly stops a few saves (zero to three) after the
// last watchdog has put its temporary file there, so that its last saves land
// around the replacements; in some trials it stops after the first one, or after
// a while, so that watchdogs also read its last save and replace it while others
// still run. The probe holds the single-instance lock, so every watchdog leaves
// once it has loaded; then the file must hold the peer's last complete save, as
// the peer wrote it or as a watchdog migrated it, with the unknown values as the
// peer wrote them, and the folder no temporary entry.
//
// Prints one line of counts. Everything lives in a temporary folder, removed at
// the end; events go to a closed port on 127.0.0.1.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kExtra = R"("peer_extra":[1.50,{"b":2,"a":1e3}])";
constexpr std::string_view kInner = R"("peer_inner":1.0)";

// The peer's text of `version`: everything a watchdog migrates, and unknown keys
// at the top and inside a member record.
int peer_text(char* out, std::size_t size, std::uint64_t version) {
  return std::snprintf(out, size,
                       R"({"creation_time":"2024-05-01T10:00:00Z","quorent_hub_port":5555,%.*s,)"
                       R"("onboarding":{"skipped_login":false,%.*s,"completed":false},"peer_version":%llu})",
                       static_cast<int>(kExtra.size()), kExtra.data(), static_cast<int>(kInner.size()),
                       kInner.data(), static_cast<unsigned long long>(version));
}

// The version a text carries, 0 when it carries none.
std::uint64_t version_in(const std::string& text) {
  constexpr std::string_view kKey = "\"peer_version\":";
  auto at = text.find(kKey);
  if (at == std::string::npos) return 0;
  at += kKey.size();
  while (at < text.size() && text[at] == ' ') ++at;
  return std::strtoull(text.c_str() + at, nullptr, 10);
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Shared between the probe and the peer.
struct Progress {
  std::atomic<bool> ready{false};
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> saved{0};  // the last version whose rename is complete
  std::atomic<bool> aimed{false};       // stopped where it aimed, not by the probe
};

enum class PeerSaves { Rename, Truncate, Cut };

// When the peer stops: `tail` saves after the `aim`-th temporary file of a
// write-back appeared in the folder, or, with no aim, once `for_time` has passed.
struct PeerStop {
  int aim = 0;
  int tail = 0;
  std::chrono::microseconds for_time{0};
};

// Saves from `first` on until `stop` says so, or until told to stop. Only system
// calls: it is a forked copy of the probe.
int run_peer(Progress& progress, const std::string& folder, const std::string& target, std::uint64_t first,
             PeerStop stop, PeerSaves saves) {
  // Never outlives the probe, even one that is killed.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() == 1) return 1;
  const std::string temp = folder + "/.peer.tmp";
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_ONLYDIR) < 0) return 1;
  progress.ready = true;
  while (!progress.go.load(std::memory_order_acquire)) {
  }
  alignas(inotify_event) char events[4096];
  char text[512];
  int temporaries = 0;
  const auto until = std::chrono::steady_clock::now() + stop.for_time;
  for (std::uint64_t version = first; !progress.stop.load(std::memory_order_relaxed); ++version) {
    const int size = peer_text(text, sizeof text, version);
    if (saves == PeerSaves::Rename) {
      const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, text, static_cast<std::size_t>(size)) != size || ::close(fd) != 0) return 1;
      if (::rename(temp.c_str(), target.c_str()) != 0) return 1;
    } else {
      // The watchdogs never remove the file: an open that fails is a fault.
      const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | (saves == PeerSaves::Truncate ? O_TRUNC : 0));
      if (fd < 0 || ::write(fd, text, static_cast<std::size_t>(size)) != size) return 1;
      if (saves == PeerSaves::Cut && ::ftruncate(fd, size) != 0) return 1;
      if (::close(fd) != 0) return 1;
    }
    progress.saved.store(version, std::memory_order_release);
    for (ssize_t length = ::read(watch, events, sizeof events), at = 0; length > 0 && at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len > 0 && std::strncmp(event->name, ".atomicwrite.", 13) == 0) ++temporaries;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    if (stop.aim > 0 ? temporaries >= stop.aim && stop.tail-- == 0 : std::chrono::steady_clock::now() >= until) {
      progress.aimed = true;
      break;
    }
  }
  return 0;
}

struct Counts {
  int trials = 0;
  int lost = 0;             // the file holds an older version than the last complete save
  int unknown_changed = 0;  // an unknown value no longer as the peer wrote it
  int leftovers = 0;        // trials that left a hidden entry in the folder
  int migrated = 0;         // the file ended as a watchdog's text (else the peer's own)
  int unaimed = 0;          // the peer did not stop where it aimed (stopped by the probe)
  int odd_exits = 0;        // a watchdog that ended otherwise than refused by the lock,
                            // or one still running a minute after the start
  bool failed = false;      // the probe itself could not go on (a start, the peer)
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s WD-QUORENT WATCHDOGS TRIALS [rename|truncate|cut]\n", argv[0]);
    return 2;
  }
  const std::string binary = argv[1];
  const int watchdogs = std::atoi(argv[2]);
  const int trials = std::atoi(argv[3]);
  const std::string_view saves_name = argc == 5 ? argv[4] : "rename";
  PeerSaves saves = PeerSaves::Rename;
  if (saves_name == "truncate") {
    saves = PeerSaves::Truncate;
  } else if (saves_name == "cut") {
    saves = PeerSaves::Cut;
  } else if (saves_name != "rename") {
    return 2;
  }
  if (watchdogs < 1 || trials < 1) return 2;

  char pattern[] = "/tmp/quorent-write-back-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;
  const fs::path home = root / "home";
  fs::create_directories(home / ".config");
  fs::create_directories(root / "data");
  fs::create_directories(root / "config" / "Quorent" / "monitoring");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / ".local" / "state").c_str(), 1);
  ::setenv("QUORENT_CONFIG_LOCATION", (root / "config").c_str(), 1);
  ::setenv("QUORENT_DATA_LOCATION", (root / "data").c_str(), 1);
  const std::string folder = (root / "config" / "Quorent").native();
  const std::string target = folder + "/quorent_config.json";
  // Held all along: each watchdog is refused once it has loaded, and leaves.
  const std::string lock_path = folder + "/monitoring/watchdog.lock";
  const int instance_lock = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (instance_lock < 0 || ::flock(instance_lock, LOCK_EX | LOCK_NB) != 0) return 1;

  void* mapped = ::mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return 1;
  std::mt19937 rng(12345);
  Counts counts;
  std::vector<std::string> args = {binary, "--notify-url", "http://127.0.0.1:9", "--log-level", "off"};
  std::vector<char*> argv_wd;
  for (auto& arg : args) argv_wd.push_back(arg.data());
  argv_wd.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  for (int trial = 0; trial < trials && !counts.failed; ++trial) {
    const std::uint64_t first = static_cast<std::uint64_t>(trial + 1) * 1'000'000'000;
    char text[512];
    const int size = peer_text(text, sizeof text, first - 1);
    std::ofstream(target + ".start", std::ios::binary).write(text, size);
    fs::rename(target + ".start", target);

    auto* progress = new (mapped) Progress;
    // Mostly aimed at the last write-back, so that every watchdog finds a newer
    // save; also at the first, and by time around the reads, so that some take
    // the last save in and write it back while the others still run.
    PeerStop stop;
    if (trial % 4 < 2) {
      stop.aim = watchdogs;
    } else if (trial % 4 == 2) {
      stop.aim = 1;
    } else {
      stop.for_time = std::chrono::microseconds(rng() % 20'000);
    }
    stop.tail = static_cast<int>(rng() % 4);
    const pid_t peer = ::fork();
    if (peer < 0) {
      counts.failed = true;
      break;
    }
    if (peer == 0) ::_exit(run_peer(*progress, folder, target, first, stop, saves));
    while (!progress->ready) {
      if (::waitpid(peer, nullptr, WNOHANG) == peer) {
        counts.failed = true;
        break;
      }
      std::this_thread::sleep_for(100us);
    }
    if (counts.failed) break;

    progress->go.store(true, std::memory_order_release);
    std::vector<pid_t> running;
    for (int i = 0; i < watchdogs; ++i) {
      pid_t pid = -1;
      if (posix_spawn(&pid, binary.c_str(), &quiet, nullptr, argv_wd.data(), environ) != 0) {
        counts.failed = true;
        break;
      }
      running.push_back(pid);
    }
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!counts.failed && !running.empty() && std::chrono::steady_clock::now() < give_up) {
      for (auto it = running.begin(); it != running.end();) {
        int status = 0;
        if (::waitpid(*it, &status, WNOHANG) == *it) {
          if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++counts.odd_exits;
          it = running.erase(it);
        } else {
          ++it;
        }
      }
      std::this_thread::sleep_for(200us);
    }
    counts.odd_exits += static_cast<int>(running.size());
    for (pid_t pid : running) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    progress->stop = true;
    int peer_status = 0;
    ::waitpid(peer, &peer_status, 0);
    if (!WIFEXITED(peer_status) || WEXITSTATUS(peer_status) != 0) counts.failed = true;
    if (counts.failed) break;

    ++counts.trials;
    const std::string file = read_all(target);
    if (version_in(file) != progress->saved.load()) ++counts.lost;
    std::string compact = file;
    std::erase_if(compact, [](char c) { return c == ' ' || c == '\n'; });
    if (compact.find(kExtra) == std::string::npos || compact.find(kInner) == std::string::npos) {
      ++counts.unknown_changed;
    }
    if (file.find('\n') != std::string::npos) ++counts.migrated;
    if (!progress->aimed) ++counts.unaimed;
    bool left = false;
    for (const auto& entry : fs::directory_iterator(folder)) {
      left = left || entry.path().filename().native().starts_with(".");
    }
    if (left) {
      ++counts.leftovers;
      for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().native().starts_with(".")) fs::remove_all(entry.path());
      }
    }
  }
  posix_spawn_file_actions_destroy(&quiet);
  ::munmap(mapped, sizeof(Progress));
  ::close(instance_lock);
  fs::remove_all(root);

  std::printf(
      "peer saving by %.*s, watchdogs %d, trials %d: saves lost %d, unknown keys changed %d, temporary entries left %d "
      "(file ended migrated %d, as the peer saved it %d; peer stopped unaimed %d; odd watchdog exits %d)\n",
      static_cast<int>(saves_name.size()), saves_name.data(), watchdogs, counts.trials, counts.lost,
      counts.unknown_changed, counts.leftovers, counts.migrated, counts.trials - counts.migrated, counts.unaimed,
      counts.odd_exits);
  if (counts.failed) {
    std::fprintf(stderr, "the probe stopped early: a process could not be started or the peer failed\n");
  }
  return !counts.failed && counts.lost == 0 && counts.unknown_changed == 0 && counts.leftovers == 0 ? 0 : 1;
}
