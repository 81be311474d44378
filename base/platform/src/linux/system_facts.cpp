#include "platform/system_facts.h"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

namespace quorent::platform {
namespace {

// Up to `size` bytes from the start of a small kernel file; -1 when unreadable.
ssize_t read_head(const char* path, char* buffer, std::size_t size) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t got = 0;
  do {
    got = ::read(fd, buffer, size);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  return got;
}

}  // namespace

std::uint32_t logical_processor_count() {
  // sysconf reads a /sys file on every call; the count is taken once per process.
  static const std::uint32_t count = [] {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::uint32_t>(online) : 1u;
  }();
  return count;
}

std::optional<std::uint64_t> total_physical_memory_bytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.totalram) * (info.mem_unit == 0 ? 1 : info.mem_unit);
}

std::optional<std::uint32_t> kernel_pid_max() {
  char buffer[32];
  ssize_t got = read_head("/proc/sys/kernel/pid_max", buffer, sizeof buffer);
  if (got <= 0) return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(got));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint64_t clock_ticks_per_second() {
  static const std::uint64_t ticks = [] {
    long value = sysconf(_SC_CLK_TCK);
    return value > 0 ? static_cast<std::uint64_t>(value) : std::uint64_t{100};
  }();
  return ticks;
}

bool processor_time_counters_readable() {
  // Only the first line matters; it is far shorter than the buffer.
  char buffer[512];
  ssize_t got = read_head("/proc/stat", buffer, sizeof buffer);
  if (got <= 0) return false;
  std::string_view text(buffer, static_cast<std::size_t>(got));
  auto newline = text.find('\n');
  if (newline == std::string_view::npos) return false;
  std::string_view line = text.substr(0, newline);
  auto next = [&line]() {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::size_t end = 0;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    auto field = line.substr(0, end);
    line.remove_prefix(end);
    return field;
  };
  if (next() != "cpu") return false;
  // user, nice, system and idle are present on every kernel that accounts at all.
  int numeric = 0;
  for (auto field = next(); !field.empty(); field = next()) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc{} || end != field.data() + field.size()) return false;
    ++numeric;
  }
  return numeric >= 4;
}

}  // namespace quorent::platform
