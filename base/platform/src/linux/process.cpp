#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "platform/system_facts.h"

namespace quorent::platform {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

tl::expected<std::string, std::error_code> read_proc_file(pid_t pid, const char* leaf) {
  std::string path = "/proc/" + std::to_string(pid) + "/" + leaf;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::make_unexpected(last_error());
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      auto error = last_error();
      ::close(fd);
      return tl::make_unexpected(error);
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

bool parse_u64(std::string_view text, std::uint64_t& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size();
}

std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = text.find_first_not_of(" \t\n", pos);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" \t\n", start);
    if (end == std::string_view::npos) end = text.size();
    fields.push_back(text.substr(start, end - start));
    pos = end;
  }
  return fields;
}

// Value of a "Key:\t<number> kB" line; 0 when the key is absent (kernel threads
// have no memory lines).
bool status_kib(std::string_view text, std::string_view key, std::uint64_t& kib) {
  kib = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      auto fields = split_blanks(line.substr(key.size() + 1));
      return !fields.empty() && parse_u64(fields[0], kib);
    }
  }
  return true;
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // Index 0 is field 3 (the state).
  auto fields = split_blanks(text.substr(close + 1));
  auto field = [&](std::size_t number) { return fields[number - 3]; };
  if (fields.size() < 22 - 2 || field(3).size() != 1) return std::nullopt;
  ProcStat stat;
  stat.state = field(3)[0];
  std::uint64_t parent = 0;
  if (!parse_u64(field(4), parent) || parent > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
    return std::nullopt;
  }
  stat.parent_pid = static_cast<pid_t>(parent);
  if (!parse_u64(field(14), stat.utime_ticks) || !parse_u64(field(15), stat.stime_ticks) ||
      !parse_u64(field(22), stat.start_ticks)) {
    return std::nullopt;
  }
  return stat;
}

tl::expected<ProcStat, std::error_code> read_proc_stat(pid_t pid) {
  auto text = read_proc_file(pid, "stat");
  if (!text) return tl::make_unexpected(text.error());
  auto stat = parse_proc_stat(*text);
  if (!stat) return tl::make_unexpected(std::make_error_code(std::errc::bad_message));
  return *stat;
}

bool has_ended(const ProcStat& stat) {
  return stat.state == 'Z' || stat.state == 'X' || stat.state == 'x';
}

std::optional<ProcStatus> parse_proc_status(std::string_view text) {
  ProcStatus status;
  std::size_t at = text.find("\nUid:");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t end = text.find('\n', at + 1);
  auto uids = split_blanks(text.substr(at + 5, end == std::string_view::npos ? end : end - at - 5));
  std::uint64_t real = 0;
  std::uint64_t effective = 0;
  if (uids.size() < 2 || !parse_u64(uids[0], real) || !parse_u64(uids[1], effective)) {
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
  auto text = read_proc_file(pid, "status");
  if (!text) return tl::make_unexpected(text.error());
  auto status = parse_proc_status(*text);
  if (!status) return tl::make_unexpected(std::make_error_code(std::errc::bad_message));
  return *status;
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
  auto now = std::chrono::steady_clock::now();
  auto stat = read_proc_stat(pid_);
  auto status = stat ? read_proc_status(pid_) : tl::make_unexpected(stat.error());
  if (!stat || !status || has_ended(*stat)) {
    sample_.reset();
    start_ticks_.reset();
    return false;
  }
  std::uint64_t ticks = stat->utime_ticks + stat->stime_ticks;
  float cpu_percent = 0;
  // A different start time is a different process under the same pid: start over.
  if (start_ticks_ == stat->start_ticks && now > last_time_ && ticks >= last_ticks_) {
    double busy = static_cast<double>(ticks - last_ticks_) /
                  static_cast<double>(clock_ticks_per_second());
    double elapsed = std::chrono::duration<double>(now - last_time_).count();
    cpu_percent = static_cast<float>(busy / elapsed / logical_processor_count() * 100.0);
  }
  start_ticks_ = stat->start_ticks;
  last_ticks_ = ticks;
  last_time_ = now;
  sample_ = Sample{cpu_percent, status->private_bytes};
  return true;
}

}  // namespace quorent::platform
