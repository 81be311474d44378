#pragma once

// Other processes of the same user, seen through /proc and pidfds.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

namespace quorent::platform {

// The fields of /proc/<pid>/stat that supervision uses.
struct ProcStat {
  // Read from a process, the state of the process as a whole: the leader's, or while
  // the leader has ended and another thread runs, that thread's.
  char state = '?';
  // Field 4; 0 when the parent is outside this process's pid namespace, or for the
  // namespace's first process.
  pid_t parent_pid = 0;
  // Fields 14 and 15: of all the process's threads, also when the leader has ended.
  std::uint64_t utime_ticks = 0;
  std::uint64_t stime_ticks = 0;
  std::uint64_t start_ticks = 0;  // field 22, clock ticks after boot
};

// Parses the text of /proc/<pid>/stat. The command name (field 2) may hold blanks and
// parentheses, so the fields are counted from the last ')'.
std::optional<ProcStat> parse_proc_stat(std::string_view text);
tl::expected<ProcStat, std::error_code> read_proc_stat(pid_t pid);

// Zombies ('Z') and dead tasks ('X', 'x') have ended; only reaping is left.
bool has_ended(const ProcStat& stat);

// The fields of /proc/<pid>/status that supervision uses.
struct ProcStatus {
  uid_t real_uid = 0;
  uid_t effective_uid = 0;
  // Anonymous resident memory plus swapped-out memory: what the process owns alone.
  std::uint64_t private_bytes = 0;
};

std::optional<ProcStatus> parse_proc_status(std::string_view text);
tl::expected<ProcStatus, std::error_code> read_proc_status(pid_t pid);

// The stat and status of one process. Both files are opened before either is read, so
// when the pid passes to another process in between, the reads fail rather than mix
// the two processes. While the leader has ended and another thread runs, the status
// is that thread's, since the leader's no longer shows the memory.
struct ProcSnapshot {
  ProcStat stat;
  ProcStatus status;
};
tl::expected<ProcSnapshot, std::error_code> read_proc_snapshot(pid_t pid);

// When the process started, on the wall clock. Computed from its age on the boot
// clock, so changes of the wall clock since boot do not move it.
std::chrono::system_clock::time_point process_start_time(const ProcStat& stat);

// A pidfd: a reference to one process that stays with that process even after its
// pid is reused, so a signal through it can never reach a later process.
class ProcessHandle {
 public:
  // Fails with the errno of pidfd_open (ESRCH: no such process).
  static tl::expected<ProcessHandle, std::error_code> open(pid_t pid);

  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  pid_t pid() const { return pid_; }
  // Not yet reaped by its parent (a zombie still counts).
  bool exists() const;
  // SIGKILL through the pidfd.
  std::error_code kill() const;

 private:
  ProcessHandle(int fd, pid_t pid) : fd_(fd), pid_(pid) {}
  int fd_ = -1;
  pid_t pid_ = 0;
};

// One process's processor and memory use, refreshed on demand. Processor use is the
// processor time consumed between two refreshes over the monotonic time between them,
// in percent of the whole machine; the first refresh has no interval and reports 0.
class ProcessSampler {
 public:
  struct Sample {
    float cpu_percent = 0;
    std::uint64_t private_bytes = 0;
  };

  explicit ProcessSampler(pid_t pid);

  // Re-reads the process. False (and no sample) when the kernel no longer knows it or
  // it has ended.
  bool refresh();
  // The same from figures just read; false when they show an ended process.
  bool refresh(const ProcSnapshot& snapshot);
  const std::optional<Sample>& sample() const { return sample_; }
  // Start time (field 22) of the process the sample belongs to.
  const std::optional<std::uint64_t>& start_ticks() const { return start_ticks_; }

 private:
  pid_t pid_;
  std::optional<Sample> sample_;
  std::optional<std::uint64_t> start_ticks_;
  std::uint64_t last_ticks_ = 0;
  std::chrono::steady_clock::time_point last_time_{};
};

}  // namespace quorent::platform
