#include "platform/system_facts.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace quorent::platform {

std::uint32_t logical_processor_count() {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<std::uint32_t>(count) : 1;
}

std::optional<std::uint64_t> total_physical_memory_bytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.totalram) * (info.mem_unit == 0 ? 1 : info.mem_unit);
}

std::optional<std::uint32_t> kernel_pid_max() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  std::string text;
  if (!(in >> text)) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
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
  std::ifstream in("/proc/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  std::istringstream fields(line);
  std::string label;
  fields >> label;
  if (label != "cpu") return false;
  // user, nice, system and idle are present on every kernel that accounts at all.
  int numeric = 0;
  for (std::string field; fields >> field;) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc{} || end != field.data() + field.size()) return false;
    ++numeric;
  }
  return numeric >= 4;
}

}  // namespace quorent::platform
