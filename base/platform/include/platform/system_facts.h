#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

namespace quorent::platform {

// Processors the kernel has online now; never less than 1. Read at each call (a
// small /sys file), for reports that follow processors taken online or offline.
std::uint32_t online_processor_count();

// The same count taken once per process: processor use "of the whole machine" is
// measured against it.
std::uint32_t logical_processor_count();

// The kernel's highest process id (/proc/sys/kernel/pid_max); nothing when it cannot
// be read.
std::optional<std::uint32_t> kernel_pid_max();

// Clock ticks per second of the processor-time fields of /proc/<pid>/stat.
std::uint64_t clock_ticks_per_second();

// True when the kernel accounts processor time per processor: /proc/stat opens with an
// aggregate "cpu" line of numeric fields. Processor figures are only trusted then.
bool processor_time_counters_readable();

// The id of this process.
std::uint32_t current_process_id();

// What os-release(5) says of the distribution: the machine-readable ID and
// VERSION_ID, and the NAME for people. Absent keys are empty.
struct OsRelease {
  std::string id;
  std::string version_id;
  std::string name;
};

// Parses os-release text: KEY=value lines, values bare or quoted as in a shell
// (double quotes with backslash escapes, or single quotes), "#" comments.
OsRelease parse_os_release(std::string_view text);

// /etc/os-release, else /usr/lib/os-release. Only a regular file is read, and only
// its first 64 KiB.
tl::expected<OsRelease, std::error_code> read_os_release();

// The kernel's name and release from uname(2), e.g. "Linux" and "6.1.0-18-amd64".
struct KernelRelease {
  std::string system;
  std::string release;
};
tl::expected<KernelRelease, std::error_code> kernel_release();

// Installed physical memory in bytes (sysinfo(2)).
tl::expected<std::uint64_t, std::error_code> total_memory_bytes();

// Memory that new work can have without swapping, in bytes: MemAvailable of
// /proc/meminfo, which counts reclaimable caches as the "available" figure of other
// systems does.
tl::expected<std::uint64_t, std::error_code> available_memory_bytes();
// The MemAvailable line of /proc/meminfo text, in bytes.
std::optional<std::uint64_t> parse_meminfo_available(std::string_view text);

// Resident set of this process in bytes (/proc/self/statm).
tl::expected<std::uint64_t, std::error_code> own_resident_bytes();

// A link-layer hardware address: the first six bytes the kernel reports for an
// interface, whatever the address's length.
using HardwareAddress = std::array<std::uint8_t, 6>;

// The hardware address of every network interface, in the order the kernel lists
// the interfaces (getifaddrs, AF_PACKET entries).
tl::expected<std::vector<HardwareAddress>, std::error_code> hardware_addresses();

// The host name as the kernel holds it (gethostname), as raw bytes.
tl::expected<std::string, std::error_code> host_name();

}  // namespace quorent::platform
