// A stand-in for a supervised process: burns processor cores, holds touched memory,
// announces itself with a monitoring file and keeps touching it, or leaves a zombie
// child behind. Prints "ready <pid>" on standard output once all of that is in place.
//
//   wd_test_child [--burn N] [--hold-mb M] [--hold-when FILE] [--announce DIR]
//                 [--name NAME] [--touch FILE] [--touch-ms MS] [--spawn-zombie]
//                 [--lifetime-s S] [--end-main]
//
//   --burn N        N threads that spin for ever (N cores busy)
//   --hold-mb M     M MiB of anonymous memory, every page written
//   --hold-when FILE  take that memory only once FILE exists (looked for at every
//                   touch), so that a process grows after it was first seen
//   --announce DIR  create DIR/<own pid>-NAME (NAME defaults to Quorent.exe)
//   --touch FILE    create FILE
//   --touch-ms MS   set the announced or touched file's time to now every MS
//                   milliseconds (default 500; 0 leaves it to go stale)
//   --spawn-zombie  fork a child that exits at once and is never reaped; prints
//                   "zombie <pid>" before "ready"
//   --lifetime-s S  exit with code 0 after S seconds (default: run until killed)
//   --end-main      once ready, the main thread ends with pthread_exit and a second
//                   thread carries on touching and timing the lifetime, so the
//                   kernel shows the leader as a zombie while the process runs
//
// The helper dies with the process that started it, so a crashed test leaves nothing
// running.

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr, "wd_test_child: %s\n", problem);
  std::exit(2);
}

unsigned long number(const char* text) {
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') usage("bad number");
  return value;
}

std::atomic<unsigned long> sink{0};

void burn() {
  for (unsigned long i = 0;; ++i) sink.store(i, std::memory_order_relaxed);
}

void touch(const std::string& path) {
  if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0) {
    // The file may have been removed by a clean-up under test; that is not ours to fix.
  }
}

// The state letter of /proc/self/stat, which describes the leader (main) thread.
bool leader_ended() {
  char text[512] = {};
  int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return false;
  const char* close = std::strrchr(text, ')');
  return close != nullptr && close[1] == ' ' && close[2] == 'Z';
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long burners = 0;
  unsigned long hold_mb = 0;
  unsigned long touch_ms = 500;
  long lifetime_s = -1;
  bool spawn_zombie = false;
  bool end_main = false;
  std::string announce_dir;
  std::string name = "Quorent.exe";
  std::string file;
  std::string hold_when;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage("missing value");
      return argv[++i];
    };
    if (arg == "--burn") burners = number(value());
    else if (arg == "--hold-mb") hold_mb = number(value());
    else if (arg == "--hold-when") hold_when = value();
    else if (arg == "--announce") announce_dir = value();
    else if (arg == "--name") name = value();
    else if (arg == "--touch") file = value();
    else if (arg == "--touch-ms") touch_ms = number(value());
    else if (arg == "--spawn-zombie") spawn_zombie = true;
    else if (arg == "--lifetime-s") lifetime_s = static_cast<long>(number(value()));
    else if (arg == "--end-main") end_main = true;
    else usage("unknown option");
  }

  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return 1;  // the starter is already gone

  if (spawn_zombie) {
    pid_t child = ::fork();
    if (child < 0) usage("fork failed");
    if (child == 0) ::_exit(0);
    siginfo_t info{};
    // Wait for the exit without reaping, so the child stays a zombie.
    ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
    std::printf("zombie %d\n", static_cast<int>(child));
  }

  auto hold = [hold_mb] {
    std::size_t bytes = hold_mb * 1024 * 1024;
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) usage("mmap failed");
    std::memset(memory, 0x5a, bytes);
  };
  if (hold_mb > 0 && hold_when.empty()) hold();

  if (!announce_dir.empty()) {
    file = announce_dir + "/" + std::to_string(::getpid()) + "-" + name;
  }
  if (!file.empty()) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) usage("cannot create file");
    ::close(fd);
  }

  std::vector<std::thread> threads;
  for (unsigned long i = 0; i < burners; ++i) threads.emplace_back(burn);

  auto ready = [] {
    std::printf("ready %d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
  };
  auto start = std::chrono::steady_clock::now();
  auto keep_on = [=]() mutable {
    for (;;) {
      if (hold_mb > 0 && !hold_when.empty() && ::access(hold_when.c_str(), F_OK) == 0) {
        hold();
        hold_when.clear();
      }
      if (lifetime_s >= 0 && std::chrono::steady_clock::now() - start >= std::chrono::seconds(lifetime_s)) {
        std::fflush(stdout);
        ::_exit(0);
      }
      if (!file.empty() && touch_ms > 0) touch(file);
      std::this_thread::sleep_for(std::chrono::milliseconds(touch_ms > 0 ? touch_ms : 200));
    }
  };
  if (!end_main) {
    ready();
    keep_on();
  }
  threads.emplace_back([=]() mutable {
    // Ready only once the kernel shows the leader ended, so a test sees that state.
    while (!leader_ended()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ready();
    keep_on();
  });
  // pthread_exit unwinds this stack, and a joinable std::thread would end the process.
  for (auto& thread : threads) thread.detach();
  ::pthread_exit(nullptr);
}
