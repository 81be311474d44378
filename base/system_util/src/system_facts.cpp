#include "system_util/system_facts.h"

#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <mutex>

#include "json/utf8.h"
#include "platform/file_ops.h"
#include "platform/process.h"
#include "system_util/docker.h"
#include "system_util/refreshed.h"

namespace quorent::system_util {
namespace {

template <typename T>
std::optional<T> value_of(const tl::expected<T, std::error_code>& result) {
  return result ? std::optional<T>(*result) : std::nullopt;
}

class MachineFacts final : public SystemFacts {
 public:
  std::uint32_t process_id() const override { return platform::current_process_id(); }
  std::optional<std::uint32_t> parent_process_id(std::uint32_t pid) const override {
    // Our own parent is one system call away, and always current.
    if (pid == platform::current_process_id()) {
      const pid_t parent = ::getppid();
      return parent > 0 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(parent)) : std::nullopt;
    }
    return other_parent_.get(pid);
  }
  std::optional<std::string> os_type() const override { return std::string("Linux"); }
  tl::expected<std::string, std::string> os_version() const override { return os_version_.get(); }
  std::uint32_t available_processors() const override { return processors_; }
  std::optional<std::uint64_t> total_memory_bytes() const override { return total_memory_.get(); }
  std::optional<std::uint64_t> available_memory_bytes() const override { return available_memory_.get(); }
  std::optional<std::uint64_t> process_memory_bytes() const override { return process_memory_.get(); }
  std::optional<std::vector<HardwareAddress>> hardware_addresses() const override { return addresses_.get(); }
  std::optional<std::string> host_name() const override { return host_name_.get(); }
  std::optional<std::string> executable_path() const override { return executable_; }
  bool docker_running() const override { return docker_running_.get(); }

 private:
  // The parent of one other process (the send loop asks for its grandparent),
  // read afresh when asked about another process or after the bound.
  class OtherParent {
   public:
    std::optional<std::uint32_t> get(std::uint32_t pid) const {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      if (!read_at_ || pid != pid_ || now - *read_at_ >= kFactRefresh || now < *read_at_) {
        parent_ = system_util::parent_process_id(pid);
        pid_ = pid;
        read_at_ = now;
      }
      return parent_;
    }

   private:
    mutable std::mutex mutex_;
    mutable std::uint32_t pid_ = 0;
    mutable std::optional<std::uint32_t> parent_;
    mutable std::optional<std::chrono::steady_clock::time_point> read_at_;
  };


  std::uint32_t processors_ = platform::logical_processor_count();
  std::optional<std::string> executable_ = [] {
    auto path = platform::executable_path();
    return path ? std::optional<std::string>(path->native()) : std::nullopt;
  }();
  DockerPing docker_{DockerPing::Options{docker_socket_path(std::getenv("DOCKER_HOST"))}};
  OtherParent other_parent_;
  Refreshed<tl::expected<std::string, std::string>> os_version_{
      [] { return linux_version_name(platform::read_os_release(), platform::kernel_release()); }, kFactRefresh};
  Refreshed<std::optional<std::vector<HardwareAddress>>> addresses_{
      [] { return value_of(platform::hardware_addresses()); }, kFactRefresh};
  Refreshed<std::optional<std::string>> host_name_{[] { return value_of(platform::host_name()); }, kFactRefresh};
  Refreshed<bool> docker_running_{[this] { return docker_.ping(); }, kFactRefresh};
  Refreshed<std::optional<std::uint64_t>> total_memory_{[] { return value_of(platform::total_memory_bytes()); },
                                                        kMemoryRefresh};
  Refreshed<std::optional<std::uint64_t>> available_memory_{
      [] { return value_of(platform::available_memory_bytes()); }, kMemoryRefresh};
  Refreshed<std::optional<std::uint64_t>> process_memory_{[] { return value_of(platform::own_resident_bytes()); },
                                                          kMemoryRefresh};
};

}  // namespace

const SystemFacts& machine_facts() {
  static const MachineFacts* facts = new MachineFacts();
  return *facts;
}

std::optional<std::uint32_t> parent_process_id(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  auto stat = platform::read_proc_stat(static_cast<pid_t>(pid));
  if (!stat || stat->parent_pid <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(stat->parent_pid);
}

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
