/*
 * Supplies this machine's facts by forwarding each query to a platform call at the moment it is
 * made, turning error codes into empty optionals. `machine_facts` builds one instance on first
 * use. That instance owns the Docker pinger, so the pinger's pause after a timeout carries over
 * between calls. `parent_process_id` reads the process table for any pid other than our own.
 * `linux_version_name` prefers os-release's fields and falls back to the kernel release.
 */
#include "system_util/system_facts.h"

#include <unistd.h>

#include <cstdlib>
#include <limits>

#include "json/utf8.h"
#include "platform/file_ops.h"
#include "platform/process.h"
#include "system_util/docker.h"

namespace quorent::system_util {
namespace {

// Drops the error code; callers of SystemFacts only learn that the fact is missing.
template <typename T>
std::optional<T> value_of(const tl::expected<T, std::error_code>& result) {
  return result ? std::optional<T>(*result) : std::nullopt;
}

class MachineFacts final : public SystemFacts {
 public:
  std::uint32_t process_id() const override { return platform::current_process_id(); }
  std::optional<std::uint32_t> parent_process_id(std::uint32_t pid) const override {
    // Our own parent is one system call away.
    if (pid == platform::current_process_id()) {
      // A result of 0 or less gives nothing, matching the process-table path, which also rejects a
      // parent pid of 0 or less.
      const pid_t parent = ::getppid();
      return parent > 0 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(parent)) : std::nullopt;
    }
    return system_util::parent_process_id(pid);
  }
  std::optional<std::string> os_type() const override { return std::string("Linux"); }
  tl::expected<std::string, std::string> os_version() const override {
    return linux_version_name(platform::read_os_release(), platform::kernel_release());
  }
  std::uint32_t available_processors() const override { return platform::online_processor_count(); }
  std::optional<std::uint64_t> total_memory_bytes() const override { return value_of(platform::total_memory_bytes()); }
  std::optional<std::uint64_t> available_memory_bytes() const override {
    return value_of(platform::available_memory_bytes());
  }
  std::optional<std::uint64_t> process_memory_bytes() const override { return value_of(platform::own_resident_bytes()); }
  std::optional<std::vector<HardwareAddress>> hardware_addresses() const override {
    return value_of(platform::hardware_addresses());
  }
  std::optional<std::string> host_name() const override { return value_of(platform::host_name()); }
  std::optional<std::string> executable_path() const override {
    auto path = platform::executable_path();
    return path ? std::optional<std::string>(path->native()) : std::nullopt;
  }
  bool docker_running(std::optional<std::chrono::steady_clock::time_point> deadline) const override {
    return docker_.ping(deadline);
  }

 private:
  // DOCKER_HOST is read once, when the facts object is built; later changes to the variable are
  // not seen.
  DockerPing docker_{DockerPing::Options{docker_socket_path(std::getenv("DOCKER_HOST"))}};
};

}  // namespace

const SystemFacts& machine_facts() {
  // Never deleted, so the reference stays usable even while other statics are being destroyed.
  static const MachineFacts* facts = new MachineFacts();
  return *facts;
}

std::optional<std::uint32_t> parent_process_id(std::uint32_t pid) {
  // Rejects pid 0, and values that would not fit pid_t before the cast; for example 4294967295
  // would otherwise become -1.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  auto stat = platform::read_proc_stat(static_cast<pid_t>(pid));
  if (!stat || stat->parent_pid <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(stat->parent_pid);
}

// For example, id "debian" with version_id "12" gives "linux debian 12", and an empty version_id
// gives "linux debian". If os-release cannot be used, the kernel release is used instead. A kernel
// release that was read but is empty or not UTF-8 yields the "no usable release" error, not the
// uname() failure text.
tl::expected<std::string, std::string> linux_version_name(
    const tl::expected<platform::OsRelease, std::error_code>& release,
    const tl::expected<platform::KernelRelease, std::error_code>& kernel) {
  // Text that is not UTF-8 could not travel in an event.
  if (release && !release->id.empty() && json::is_valid_utf8(release->id) && json::is_valid_utf8(release->version_id)) {
    std::string name = "linux " + release->id;
    if (!release->version_id.empty()) name += " " + release->version_id;
    return name;
  }
  if (kernel && !kernel->release.empty() && json::is_valid_utf8(kernel->release)) return "linux " + kernel->release;
  if (!kernel) return tl::unexpected("uname() failed: " + kernel.error().message());
  return tl::unexpected(std::string("uname() reported no usable release"));
}

}  // namespace quorent::system_util
