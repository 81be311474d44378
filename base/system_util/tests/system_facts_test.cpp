#include "system_util/system_facts.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quorent::system_util {
namespace {

TEST(ParentProcessId, FromTheProcessTable) {
  EXPECT_EQ(parent_process_id(static_cast<std::uint32_t>(::getpid())), static_cast<std::uint32_t>(::getppid()));
  // The namespace's first process has no parent; 0 and ids past any pid_t are nobody.
  EXPECT_FALSE(parent_process_id(1).has_value());
  EXPECT_FALSE(parent_process_id(0).has_value());
  EXPECT_FALSE(parent_process_id(0xFFFFFFFFu).has_value());

  // A process that has ended and been reaped is not in the table.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(parent_process_id(static_cast<std::uint32_t>(child)).has_value());
}

TEST(LinuxVersionName, DistributionThenKernelThenTheFailure) {
  using platform::KernelRelease;
  using platform::OsRelease;
  const KernelRelease kernel{"Linux", "6.1.0-18-amd64"};
  const auto no_release = tl::expected<OsRelease, std::error_code>(
      tl::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)));
  const auto no_kernel = tl::expected<KernelRelease, std::error_code>(
      tl::unexpected(std::make_error_code(std::errc::operation_not_permitted)));
  const struct {
    tl::expected<OsRelease, std::error_code> release;
    tl::expected<KernelRelease, std::error_code> kernel;
    tl::expected<std::string, std::string> name;
  } cases[] = {
      {OsRelease{"debian", "12", "Debian GNU/Linux"}, kernel, "linux debian 12"},
      {OsRelease{"arch", "", "Arch Linux"}, kernel, "linux arch"},
      {OsRelease{"", "12", "Nameless"}, kernel, "linux 6.1.0-18-amd64"},
      {OsRelease{"bad\xff", "1", ""}, kernel, "linux 6.1.0-18-amd64"},
      {no_release, kernel, "linux 6.1.0-18-amd64"},
      {no_release, no_kernel, tl::unexpected(std::string("uname() failed: Operation not permitted"))},
      {no_release, KernelRelease{"Linux", ""}, tl::unexpected(std::string("uname() reported no usable release"))},
  };
  for (const auto& c : cases) EXPECT_EQ(linux_version_name(c.release, c.kernel), c.name);
}

// Every fact of this machine can be had and has a plausible value.
TEST(MachineFacts, ThisMachine) {
  const SystemFacts& facts = machine_facts();
  EXPECT_EQ(facts.process_id(), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(facts.parent_process_id(facts.process_id()), static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(facts.os_type(), "Linux");
  auto version = facts.os_version();
  ASSERT_TRUE(version.has_value()) << version.error();
  EXPECT_EQ(version->rfind("linux ", 0), 0u) << *version;
  EXPECT_GE(facts.available_processors(), 1u);
  ASSERT_TRUE(facts.total_memory_bytes().has_value());
  ASSERT_TRUE(facts.available_memory_bytes().has_value());
  EXPECT_LE(*facts.available_memory_bytes(), *facts.total_memory_bytes());
  EXPECT_GT(facts.process_memory_bytes().value_or(0), 0u);
  EXPECT_TRUE(facts.hardware_addresses().has_value());
  EXPECT_TRUE(facts.host_name().has_value());
  ASSERT_TRUE(facts.executable_path().has_value());
  EXPECT_EQ(facts.executable_path()->substr(facts.executable_path()->rfind('/') + 1), "system_util_tests");
}

}  // namespace
}  // namespace quorent::system_util
