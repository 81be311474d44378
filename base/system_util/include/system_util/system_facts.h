#pragma once

// The machine and process facts every analytics event carries, behind one interface
// so that the events' builder can be checked against any machine.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/system_facts.h"

namespace quorent::system_util {

using platform::HardwareAddress;

class SystemFacts {
 public:
  virtual ~SystemFacts() = default;

  virtual std::uint32_t process_id() const = 0;
  // The parent of `pid`; nothing when the process is unknown or has no parent.
  virtual std::optional<std::uint32_t> parent_process_id(std::uint32_t pid) const = 0;
  // The operating system's type, "Linux" here.
  virtual std::optional<std::string> os_type() const = 0;
  // The operating system's version in words ("linux debian 12"), or the text of
  // why it cannot be had.
  virtual tl::expected<std::string, std::string> os_version() const = 0;
  virtual std::uint32_t available_processors() const = 0;
  virtual std::optional<std::uint64_t> total_memory_bytes() const = 0;
  virtual std::optional<std::uint64_t> available_memory_bytes() const = 0;
  // Resident memory of this process.
  virtual std::optional<std::uint64_t> process_memory_bytes() const = 0;
  // Every network interface's hardware address in the system's order; nothing when
  // the list cannot be had.
  virtual std::optional<std::vector<HardwareAddress>> hardware_addresses() const = 0;
  // Raw bytes, not necessarily UTF-8.
  virtual std::optional<std::string> host_name() const = 0;
  virtual std::optional<std::string> executable_path() const = 0;
  // True when a Docker Engine answers its ping on this machine; false once
  // `deadline` has passed, however long the ping's own limit.
  virtual bool docker_running(std::optional<std::chrono::steady_clock::time_point> deadline) const = 0;
};

// This machine's facts, each read from its source at each call, so that an event
// reports the machine as it is when the event is sent: processors taken online or
// offline, and a binary renamed or replaced while it runs, show in the next one.
const SystemFacts& machine_facts();

// The parent of `pid` from the process table; nothing for an unknown process, or
// one whose parent lies outside this pid namespace.
std::optional<std::uint32_t> parent_process_id(std::uint32_t pid);

// "linux " and the distribution's ID and VERSION_ID ("linux debian 12"); without
// os-release, the kernel's release ("linux 6.1.0-18-amd64").
tl::expected<std::string, std::string> linux_version_name(
    const tl::expected<platform::OsRelease, std::error_code>& release,
    const tl::expected<platform::KernelRelease, std::error_code>& kernel);

}  // namespace quorent::system_util
