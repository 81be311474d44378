#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <utility>
#include <limits>
#include <string>

#include "platform/system_facts.h"

namespace quorent::platform {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// An open /proc/<pid>/<leaf>. Opening binds the descriptor to the process holding the
// pid now: a later read fails (ESRCH) once that process is reaped, even if the pid has
// been given to another process meanwhile.
class ProcFile {
 public:
  ProcFile(pid_t pid, const char* leaf) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), leaf);
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) error_ = last_error();
  }
  ProcFile(const ProcFile&) = delete;
  ProcFile& operator=(const ProcFile&) = delete;
  ~ProcFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The whole text. These files are generated whole on the first read, so a buffer
  // larger than the text takes it in one call; only a text that fills the buffer
  // needs another read to find its end.
  tl::expected<std::string_view, std::error_code> read(std::string& spill) {
    if (fd_ < 0) return tl::make_unexpected(error_);
    std::size_t got = 0;
    for (;;) {
      ssize_t n = ::read(fd_, buffer_ + got, sizeof buffer_ - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return tl::make_unexpected(last_error());
      got += static_cast<std::size_t>(n);
      if (n == 0 || got < sizeof buffer_) break;
      // Rare: a text larger than the buffer continues in `spill`.
      spill.assign(buffer_, got);
      for (;;) {
        char more[4096];
        ssize_t m = ::read(fd_, more, sizeof more);
        if (m < 0 && errno == EINTR) continue;
        if (m < 0) return tl::make_unexpected(last_error());
        if (m == 0) return std::string_view(spill);
        spill.append(more, static_cast<std::size_t>(m));
      }
    }
    return std::string_view(buffer_, got);
  }

  // Reads the text again from its start: fails once the process has been reaped.
  tl::expected<std::string_view, std::error_code> read_again(std::string& spill) {
    if (fd_ >= 0 && ::lseek(fd_, 0, SEEK_SET) != 0) return tl::make_unexpected(last_error());
    return read(spill);
  }

 private:
  int fd_ = -1;
  std::error_code error_;
  char buffer_[4096];
};

bool parse_u64(std::string_view text, std::uint64_t& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size();
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The next blank-separated field from `pos` on; empty at the end of the text.
std::string_view next_field(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && is_blank(text[pos])) ++pos;
  std::size_t start = pos;
  while (pos < text.size() && !is_blank(text[pos])) ++pos;
  return text.substr(start, pos - start);
}

// The text after "\n<key>:" up to the end of its line; nothing when the key is absent.
std::optional<std::string_view> status_line(std::string_view text, std::string_view key) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return line.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

// Value of a "Key:\t<number> kB" line; 0 when the key is absent (kernel threads
// have no memory lines).
bool status_kib(std::string_view text, std::string_view key, std::uint64_t& kib) {
  kib = 0;
  auto line = status_line(text, key);
  if (!line) return true;
  std::size_t pos = 0;
  auto field = next_field(*line, pos);
  return !field.empty() && parse_u64(field, kib);
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  std::size_t pos = 0;
  ProcStat stat;
  // Fields are numbered from 1; the state is field 3, the first after the ')'.
  for (int number = 3; number <= 22; ++number) {
    auto field = next_field(rest, pos);
    if (field.empty()) return std::nullopt;
    bool ok = true;
    switch (number) {
      case 3:
        ok = field.size() == 1;
        stat.state = field[0];
        break;
      case 4: {
        std::uint64_t parent = 0;
        ok = parse_u64(field, parent) && parent <= static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max());
        stat.parent_pid = static_cast<pid_t>(parent);
        break;
      }
      case 14: ok = parse_u64(field, stat.utime_ticks); break;
      case 15: ok = parse_u64(field, stat.stime_ticks); break;
      case 22: ok = parse_u64(field, stat.start_ticks); break;
      default: break;
    }
    if (!ok) return std::nullopt;
  }
  return stat;
}

bool has_ended(const ProcStat& stat) {
  return stat.state == 'Z' || stat.state == 'X' || stat.state == 'x';
}

namespace {

// A thread of the process other than its leader that has not ended: its state and,
// when asked for, its status.
struct RunningThread {
  char state = '?';
  std::optional<ProcStatus> status;
};

std::optional<RunningThread> find_running_thread(pid_t pid, bool with_status) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* tasks = ::opendir(path);
  if (tasks == nullptr) return std::nullopt;
  std::optional<RunningThread> found;
  std::string spill;
  // Stops at the first running thread; threads that have ended are released by the
  // kernel at once (unless traced), so that is nearly always the first one listed.
  while (!found) {
    const dirent* entry = ::readdir(tasks);
    if (entry == nullptr) break;
    std::uint64_t tid = 0;
    if (!parse_u64(entry->d_name, tid) || tid == static_cast<std::uint64_t>(pid)) continue;
    char leaf[48];
    std::snprintf(leaf, sizeof leaf, "task/%llu/stat", static_cast<unsigned long long>(tid));
    ProcFile stat_file(pid, leaf);
    std::snprintf(leaf, sizeof leaf, "task/%llu/status", static_cast<unsigned long long>(tid));
    std::optional<ProcFile> status_file;
    if (with_status) status_file.emplace(pid, leaf);
    // A thread that ends meanwhile fails its reads; the next one may still run.
    auto stat_text = stat_file.read(spill);
    if (!stat_text) continue;
    auto stat = parse_proc_stat(*stat_text);
    if (!stat || has_ended(*stat)) continue;
    RunningThread thread{stat->state, std::nullopt};
    if (with_status) {
      auto status_text = status_file->read(spill);
      if (!status_text) continue;
      thread.status = parse_proc_status(*status_text);
      if (!thread.status) continue;
    }
    found = thread;
  }
  ::closedir(tasks);
  return found;
}

// A process whose main thread has ended (pthread_exit) runs on in its other threads,
// while the kernel shows its leader as a zombie until the last thread ends. The
// leader's stat still counts every thread's processor time, but its status lost the
// memory lines with the address space, so a running thread stands in for the state
// and the status. Normal processes never get here: only a zombie leader is looked
// past. `leader` is the leader's stat, read once already: it must still read
// afterwards, which shows the pid was not reaped and reused while its threads were
// listed by path.
tl::expected<std::optional<RunningThread>, std::error_code> look_past_ended_leader(
    pid_t pid, const ProcStat& stat, ProcFile& leader, bool with_status) {
  if (stat.state != 'Z') return std::nullopt;
  auto thread = find_running_thread(pid, with_status);
  if (!thread) return std::nullopt;
  std::string spill;
  if (auto again = leader.read_again(spill); !again) return tl::make_unexpected(again.error());
  return thread;
}

}  // namespace

tl::expected<ProcStat, std::error_code> read_proc_stat(pid_t pid) {
  ProcFile file(pid, "stat");
  std::string spill;
  auto text = file.read(spill);
  if (!text) return tl::make_unexpected(text.error());
  auto stat = parse_proc_stat(*text);
  if (!stat) return tl::make_unexpected(std::make_error_code(std::errc::bad_message));
  auto thread = look_past_ended_leader(pid, *stat, file, false);
  if (!thread) return tl::make_unexpected(thread.error());
  if (*thread) stat->state = (*thread)->state;
  return *stat;
}

std::optional<ProcStatus> parse_proc_status(std::string_view text) {
  ProcStatus status;
  std::size_t at = text.find("\nUid:");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t end = text.find('\n', at + 1);
  std::string_view uids = text.substr(at + 5, end == std::string_view::npos ? end : end - at - 5);
  std::size_t pos = 0;
  std::uint64_t real = 0;
  std::uint64_t effective = 0;
  if (!parse_u64(next_field(uids, pos), real) || !parse_u64(next_field(uids, pos), effective)) {
    return std::nullopt;
  }
  status.real_uid = static_cast<uid_t>(real);
  status.effective_uid = static_cast<uid_t>(effective);
  std::uint64_t anon_kib = 0;
  std::uint64_t swap_kib = 0;
  if (!status_kib(text, "RssAnon", anon_kib) || !status_kib(text, "VmSwap", swap_kib)) {
    return std::nullopt;
  }
  status.private_bytes = (anon_kib + swap_kib) * 1024;
  return status;
}

tl::expected<ProcStatus, std::error_code> read_proc_status(pid_t pid) {
  ProcFile file(pid, "status");
  std::string spill;
  auto text = file.read(spill);
  if (!text) return tl::make_unexpected(text.error());
  auto status = parse_proc_status(*text);
  if (!status) return tl::make_unexpected(std::make_error_code(std::errc::bad_message));
  return *status;
}

tl::expected<ProcSnapshot, std::error_code> read_proc_snapshot(pid_t pid) {
  // Both files are bound to one process before either is read (see ProcFile).
  ProcFile stat_file(pid, "stat");
  ProcFile status_file(pid, "status");
  std::string spill;
  auto stat_text = stat_file.read(spill);
  if (!stat_text) return tl::make_unexpected(stat_text.error());
  auto stat = parse_proc_stat(*stat_text);
  if (!stat) return tl::make_unexpected(std::make_error_code(std::errc::bad_message));
  auto thread = look_past_ended_leader(pid, *stat, stat_file, true);
  if (!thread) return tl::make_unexpected(thread.error());
  if (*thread) {
    stat->state = (*thread)->state;
    return ProcSnapshot{*stat, *(*thread)->status};
  }
  auto status_text = status_file.read(spill);
  if (!status_text) return tl::make_unexpected(status_text.error());
  auto status = parse_proc_status(*status_text);
  if (!status) return tl::make_unexpected(std::make_error_code(std::errc::bad_message));
  return ProcSnapshot{*stat, *status};
}

std::chrono::system_clock::time_point process_start_time(const ProcStat& stat) {
  using namespace std::chrono;
  timespec boot{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  auto since_boot = seconds(boot.tv_sec) + nanoseconds(boot.tv_nsec);
  auto ticks = clock_ticks_per_second();
  auto started_after_boot = seconds(stat.start_ticks / ticks) +
                            nanoseconds((stat.start_ticks % ticks) * 1'000'000'000 / ticks);
  auto age = since_boot - started_after_boot;
  return system_clock::now() - duration_cast<system_clock::duration>(age);
}

tl::expected<ProcessHandle, std::error_code> ProcessHandle::open(pid_t pid) {
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return tl::make_unexpected(last_error());
  // pidfds are close-on-exec from birth.
  return ProcessHandle(static_cast<int>(fd), pid);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pid_(other.pid_) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    pid_ = other.pid_;
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

bool ProcessHandle::exists() const {
  return fd_ >= 0 && ::syscall(SYS_pidfd_send_signal, fd_, 0, nullptr, 0) == 0;
}

std::error_code ProcessHandle::kill() const {
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  if (::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) != 0) return last_error();
  return {};
}

ProcessSampler::ProcessSampler(pid_t pid) : pid_(pid) {}

bool ProcessSampler::refresh() {
  auto snapshot = read_proc_snapshot(pid_);
  if (!snapshot) {
    sample_.reset();
    start_ticks_.reset();
    return false;
  }
  return refresh(*snapshot);
}

bool ProcessSampler::refresh(const ProcSnapshot& snapshot) {
  auto now = std::chrono::steady_clock::now();
  const ProcStat& stat = snapshot.stat;
  if (has_ended(stat)) {
    sample_.reset();
    start_ticks_.reset();
    return false;
  }
  std::uint64_t ticks = stat.utime_ticks + stat.stime_ticks;
  float cpu_percent = 0;
  // A different start time is a different process under the same pid: start over.
  if (start_ticks_ == stat.start_ticks && now > last_time_ && ticks >= last_ticks_) {
    double busy = static_cast<double>(ticks - last_ticks_) /
                  static_cast<double>(clock_ticks_per_second());
    double elapsed = std::chrono::duration<double>(now - last_time_).count();
    cpu_percent = static_cast<float>(busy / elapsed / logical_processor_count() * 100.0);
  }
  start_ticks_ = stat.start_ticks;
  last_ticks_ = ticks;
  last_time_ = now;
  sample_ = Sample{cpu_percent, snapshot.status.private_bytes};
  return true;
}

}  // namespace quorent::platform
