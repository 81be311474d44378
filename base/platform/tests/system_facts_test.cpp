/*
 * Checks the parsers of os-release and meminfo text against fixed inputs, then checks that each
 * fact of the running machine can be read and falls in a plausible range.
 */
#include "platform/system_facts.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace quorent::platform {
namespace {

TEST(OsRelease, ValuesReadAsAShellWould) {
  const struct {
    std::string text;
    std::string id, version_id, name;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n",
       "debian", "12", "Debian GNU/Linux"},
      {"NAME='Arch Linux'\nID=arch\n# VERSION_ID=9\n", "arch", "", "Arch Linux"},
      {"ID=\"ubu\\\"ntu\"\r\nVERSION_ID=22.04 trailing\n  NAME = x\n", "ubu\"ntu", "22.04", ""},
      {"no equals here\n=\nID=\n", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    const OsRelease release = parse_os_release(c.text);
    EXPECT_EQ(release.id, c.id) << c.text;
    EXPECT_EQ(release.version_id, c.version_id) << c.text;
    EXPECT_EQ(release.name, c.name) << c.text;
  }
}

TEST(Meminfo, AvailableLineInBytes) {
  // The kB figure is multiplied by 1024, so 8000000 kB gives 8192000000 bytes.
  EXPECT_EQ(parse_meminfo_available("MemTotal:       16000000 kB\nMemFree:  100 kB\nMemAvailable:    8000000 kB\n"),
            8000000ull * 1024);
  EXPECT_EQ(parse_meminfo_available("MemAvailable: 1 kB"), 1024u);
  EXPECT_FALSE(parse_meminfo_available("MemTotal: 1 kB\n").has_value());
  EXPECT_FALSE(parse_meminfo_available("MemAvailable: 1x kB\n").has_value());
  // This number is already beyond 64 bits, so the parse must fail rather than wrap.
  EXPECT_FALSE(parse_meminfo_available("MemAvailable: 99999999999999999999 kB\n").has_value());
}

// The facts of the machine the test runs on: each can be had, in a plausible form.
TEST(SystemFacts, ThisMachine) {
  EXPECT_EQ(current_process_id(), static_cast<std::uint32_t>(::getpid()));
  auto total = total_memory_bytes();
  ASSERT_TRUE(total.has_value());
  auto available = available_memory_bytes();
  ASSERT_TRUE(available.has_value());
  EXPECT_GT(*total, 0u);
  // Free memory can never exceed the machine's total.
  EXPECT_LE(*available, *total);
  auto resident = own_resident_bytes();
  ASSERT_TRUE(resident.has_value());
  EXPECT_GT(*resident, 0u);
  EXPECT_TRUE(hardware_addresses().has_value());
  auto name = host_name();
  ASSERT_TRUE(name.has_value());
  // A host name copied from a fixed-size buffer must not carry its terminating NUL.
  EXPECT_EQ(name->find('\0'), std::string::npos);
  auto kernel = kernel_release();
  ASSERT_TRUE(kernel.has_value());
  EXPECT_EQ(kernel->system, "Linux");
}

}  // namespace
}  // namespace quorent::platform
