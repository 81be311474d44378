/*
 * Answers questions about the machine and the running process from small files under /proc and
 * /etc, and from sysconf, uname, sysinfo, getifaddrs and gethostname. The clock tick rate and
 * processor count are cached in function-local statics on first call. The process id is cached in
 * an atomic that an atfork handler clears in the child. Text parsers are kept apart from readers
 * so they accept any text. Readers report failure as an error code, or as nothing for optional
 * facts.
 */
#include "platform/system_facts.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/sysinfo.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <climits>
#include <fstream>
#include <memory>
#include <string>

namespace quorent::platform {
namespace {

// Up to `size` bytes from the start of a small kernel file; -1 when unreadable.
ssize_t read_head(const char* path, char* buffer, std::size_t size) {
  // Only one read is made, so a text longer than `size` comes back cut to `size` bytes.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t got = 0;
  do {
    got = ::read(fd, buffer, size);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  return got;
}

std::error_code last_error() { return {errno, std::system_category()}; }

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads at most `cap` bytes of a regular file, never blocking on a FIFO or device
// planted at the path.
tl::expected<std::string, std::error_code> read_regular_capped(const char* path, std::size_t cap) {
  int fd;
  do {
    // O_NONBLOCK keeps open from waiting for a writer on a FIFO, and O_NOCTTY keeps a terminal at
    // the path from becoming the controlling terminal.
    fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tl::unexpected(last_error());
  FdCloser closer{fd};
  struct stat info{};
  if (::fstat(fd, &info) != 0) return tl::unexpected(last_error());
  // The type is checked on the open descriptor, so a path swapped after the open cannot change
  // what is read; anything but a regular file fails with invalid_argument.
  if (!S_ISREG(info.st_mode)) return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::string text;
  char buffer[4096];
  // A file longer than `cap` is cut, not rejected; each read asks only for what is left below the
  // cap.
  while (text.size() < cap) {
    ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, cap - text.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_error());
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

bool parse_u64(std::string_view text, std::uint64_t& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: "12a", "" or a value above UINT64_MAX all fail.
  return ec == std::errc{} && end == text.data() + text.size();
}

std::string_view trim(std::string_view text) {
  // Trims spaces, tabs and carriage returns but not newlines, which callers split on first; an
  // all-blank text gives empty.
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// A value as a shell would read it: quoted parts joined, backslash escapes in double
// quotes, bare text up to the first blank.
std::string unquote(std::string_view value) {
  std::string out;
  std::size_t i = 0;
  // Traced on `"a\"b"c d`: the quoted part gives a"b, the bare c joins it, and the blank ends the
  // value, giving a"bc.
  while (i < value.size()) {
    const char c = value[i];
    if (c == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
      }
      // Steps past the closing quote; an unclosed quote takes the rest of the value.
      ++i;
    } else if (c == '\'') {
      // Inside single quotes a backslash is kept as written.
      for (++i; i < value.size() && value[i] != '\''; ++i) out += value[i];
      ++i;
    } else if (c == ' ' || c == '\t') {
      break;
    } else {
      if (c == '\\' && i + 1 < value.size()) ++i;
      out += value[i++];
    }
  }
  return out;
}

}  // namespace

std::uint32_t online_processor_count() {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  // A failed sysconf (-1) or a 0 counts as one processor, so callers may divide by the result.
  return online > 0 ? static_cast<std::uint32_t>(online) : 1u;
}

std::uint32_t logical_processor_count() {
  // sysconf reads a /sys file on every call; each monitor pass asks per process.
  static const std::uint32_t count = online_processor_count();
  return count;
}

std::optional<std::uint32_t> kernel_pid_max() {
  char buffer[32];
  ssize_t got = read_head("/proc/sys/kernel/pid_max", buffer, sizeof buffer);
  // A failed or empty read gives nothing; trailing newlines and spaces are dropped before parsing,
  // so "32768\n" gives 32768.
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
    // 100 is used only when sysconf fails.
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
  // The aggregate line must come first and be named exactly "cpu"; a per-processor name such as
  // "cpu0" does not match.
  if (next() != "cpu") return false;
  // user, nice, system and idle are present on every kernel that accounts at all.
  int numeric = 0;
  // Any non-numeric field rejects the line: "cpu 10 0 5 900" has four numbers and passes, while
  // "cpu 10 0 5" fails.
  for (auto field = next(); !field.empty(); field = next()) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc{} || end != field.data() + field.size()) return false;
    ++numeric;
  }
  return numeric >= 4;
}

namespace {

// getpid is a system call, and every event asks for it; a forked child forgets
// its parent's value before any of its code runs.
std::atomic<pid_t> known_process_id{0};

// Runs in the child after fork; relaxed order is enough because the value is only a cache that any
// thread refills from getpid.
void forget_process_id() { known_process_id.store(0, std::memory_order_relaxed); }

}  // namespace

std::uint32_t current_process_id() {
  pid_t pid = known_process_id.load(std::memory_order_relaxed);
  if (pid == 0) {
    // The static initializer registers the handler once, on the first lookup. A fork before any
    // lookup needs no handler, since nothing is cached yet.
    static const int registered = ::pthread_atfork(nullptr, nullptr, forget_process_id);
    (void)registered;
    pid = ::getpid();
    // Two threads that both miss store the same pid.
    known_process_id.store(pid, std::memory_order_relaxed);
  }
  return static_cast<std::uint32_t>(pid);
}

OsRelease parse_os_release(std::string_view text) {
  OsRelease release;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    // Comment lines and lines without '=' are skipped. Keys other than ID, VERSION_ID and NAME are
    // ignored, and a repeated key keeps its last value.
    const std::string_view line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    std::string* field = key == "ID" ? &release.id
                         : key == "VERSION_ID" ? &release.version_id
                         : key == "NAME" ? &release.name
                                         : nullptr;
    if (field != nullptr) *field = unquote(line.substr(equals + 1));
  }
  return release;
}

tl::expected<OsRelease, std::error_code> read_os_release() {
  constexpr std::size_t kCap = 64 * 1024;
  // The second path is tried on any error from the first, and only the second's error is returned.
  auto text = read_regular_capped("/etc/os-release", kCap);
  if (!text) text = read_regular_capped("/usr/lib/os-release", kCap);
  if (!text) return tl::unexpected(text.error());
  return parse_os_release(*text);
}

tl::expected<KernelRelease, std::error_code> kernel_release() {
  utsname names{};
  if (::uname(&names) != 0) return tl::unexpected(last_error());
  // Copies the kernel's system name and release strings out of the uname result.
  return KernelRelease{names.sysname, names.release};
}

tl::expected<std::uint64_t, std::error_code> total_memory_bytes() {
  struct sysinfo info{};
  if (::sysinfo(&info) != 0) return tl::unexpected(last_error());
  // totalram counts units of mem_unit bytes, and a mem_unit of 0 is read as 1; for example,
  // 4194304 units of 4096 bytes gives 17179869184 bytes.
  return static_cast<std::uint64_t>(info.totalram) * (info.mem_unit == 0 ? 1 : info.mem_unit);
}

std::optional<std::uint64_t> parse_meminfo_available(std::string_view text) {
  constexpr std::string_view kKey = "MemAvailable:";
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // The key must begin the line; a line that holds it later does not match.
    if (line.substr(0, kKey.size()) != kKey) continue;
    std::string_view value = trim(line.substr(kKey.size()));
    std::uint64_t kib = 0;
    // The value must end in " kB": "MemAvailable:   8000 kB" gives 8000 * 1024 = 8192000 bytes. A
    // count above UINT64_MAX / 1024 is rejected rather than wrapped.
    if (value.size() < 3 || value.substr(value.size() - 3) != " kB" ||
        !parse_u64(trim(value.substr(0, value.size() - 3)), kib) || kib > UINT64_MAX / 1024) {
      return std::nullopt;
    }
    return kib * 1024;
  }
  return std::nullopt;
}

tl::expected<std::uint64_t, std::error_code> available_memory_bytes() {
  // MemAvailable is the third line; the kernel fills the buffer in one read.
  char buffer[4096];
  const ssize_t got = read_head("/proc/meminfo", buffer, sizeof buffer);
  if (got < 0) return tl::unexpected(last_error());
  auto bytes = parse_meminfo_available(std::string_view(buffer, static_cast<std::size_t>(got)));
  // A text without a well-formed MemAvailable line is reported as bad_message.
  if (!bytes) return tl::unexpected(std::make_error_code(std::errc::bad_message));
  return *bytes;
}

tl::expected<std::uint64_t, std::error_code> own_resident_bytes() {
  // size resident shared text lib data dt, in pages: seven numbers, well under 200 bytes.
  char buffer[256];
  const ssize_t got = read_head("/proc/self/statm", buffer, sizeof buffer);
  if (got < 0) return tl::unexpected(last_error());
  std::string_view text(buffer, static_cast<std::size_t>(got));
  // Skips the first field, the total size, to reach the resident page count: "2500 800 ..." gives
  // 800 pages, times a 4096-byte page, 3276800 bytes.
  const std::size_t first_end = text.find(' ');
  if (first_end == std::string_view::npos) return tl::unexpected(std::make_error_code(std::errc::bad_message));
  text.remove_prefix(first_end + 1);
  std::uint64_t resident = 0;
  if (!parse_u64(text.substr(0, text.find_first_of(" \n")), resident)) {
    return tl::unexpected(std::make_error_code(std::errc::bad_message));
  }
  const long page = ::sysconf(_SC_PAGESIZE);
  // A 4096-byte page is assumed only when sysconf fails.
  return resident * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

tl::expected<std::vector<HardwareAddress>, std::error_code> hardware_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return tl::unexpected(last_error());
  // freeifaddrs runs on every return once getifaddrs has succeeded.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, ::freeifaddrs);
  std::vector<HardwareAddress> addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Only link-layer (AF_PACKET) entries carry hardware addresses; an interface whose address is
    // all zeros is still listed.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    HardwareAddress address{};
    // sll_addr always has room for eight bytes; short addresses leave zeros.
    std::copy(link->sll_addr, link->sll_addr + address.size(), address.begin());
    addresses.push_back(address);
  }
  return addresses;
}

tl::expected<std::string, std::error_code> host_name() {
  char name[HOST_NAME_MAX + 2] = {};
  // One byte is held back and the buffer starts zeroed, so a name cut without a terminator still
  // ends in NUL.
  if (::gethostname(name, sizeof name - 1) != 0) return tl::unexpected(last_error());
  return std::string(name);
}

}  // namespace quorent::platform
