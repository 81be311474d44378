#pragma once

#include <cstdint>
#include <optional>

namespace quorent::platform {

// Processors the kernel has online; never less than 1. Processor use "of the whole
// machine" is measured against this count. Taken once per process.
std::uint32_t logical_processor_count();

// The kernel's highest process id (/proc/sys/kernel/pid_max); nothing when it cannot
// be read.
std::optional<std::uint32_t> kernel_pid_max();

// Total physical memory in bytes (sysinfo); nothing when the query fails.
std::optional<std::uint64_t> total_physical_memory_bytes();

// Clock ticks per second of the processor-time fields of /proc/<pid>/stat.
std::uint64_t clock_ticks_per_second();

// True when the kernel accounts processor time per processor: /proc/stat opens with an
// aggregate "cpu" line of numeric fields. Processor figures are only trusted then.
bool processor_time_counters_readable();

}  // namespace quorent::platform
