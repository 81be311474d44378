#include "system_util/system_facts.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/child_process.h"
#include "test_support/temp_dir.h"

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

// Each fact is read when asked: a change on the machine shows at the very next
// call, however soon after an earlier call it comes.
TEST(MachineFacts, TheNextCallSeesAChange) {
  const SystemFacts& facts = machine_facts();

  // Resident memory: 64 MiB touched right after a reading.
  const std::uint64_t before = facts.process_memory_bytes().value_or(0);
  ASSERT_GT(before, 0u);
  constexpr std::size_t kGrowth = std::size_t{64} << 20;
  std::vector<char> touched(kGrowth, 1);
  EXPECT_GE(facts.process_memory_bytes().value_or(0), before + kGrowth / 2)
      << "touched " << static_cast<int>(touched.back());

  // Another process's parent: a child whose own child outlives it, so that the
  // grandchild is adopted when the child ends. Each waits for the end of its own
  // pipe; only the test holds the writing ends.
  int ready[2];
  int child_hold[2];
  int grandchild_hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(child_hold), 0);
  ASSERT_EQ(::pipe(grandchild_hold), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(child_hold[1]);
    ::close(grandchild_hold[1]);
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::close(ready[1]);
      char byte;
      (void)!::read(grandchild_hold[0], &byte, 1);
      ::_exit(0);
    }
    (void)!::write(ready[1], &grandchild, sizeof grandchild);
    char byte;
    (void)!::read(child_hold[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(child_hold[0]);
  ::close(grandchild_hold[0]);
  pid_t grandchild = 0;
  ASSERT_EQ(::read(ready[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  EXPECT_EQ(facts.parent_process_id(static_cast<std::uint32_t>(grandchild)), static_cast<std::uint32_t>(child));
  ::close(child_hold[1]);  // the child ends; its orphan is adopted before it can be reaped
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::optional<std::uint32_t> adopted = facts.parent_process_id(static_cast<std::uint32_t>(grandchild));
  EXPECT_NE(adopted, static_cast<std::uint32_t>(child));
  EXPECT_EQ(adopted, parent_process_id(static_cast<std::uint32_t>(grandchild)));
  ::close(grandchild_hold[1]);  // the grandchild ends; its adopter reaps it
  ::close(ready[0]);
}

// The host name, changed in a UTS namespace of a child process of its own (which
// needs the right to make one).
TEST(MachineFacts, TheNextCallSeesANewHostName) {
  if (!test_support::can_make_uts_namespace()) GTEST_SKIP() << "no right to make a UTS namespace";

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const SystemFacts& facts = machine_facts();
        if (::unshare(CLONE_NEWUTS) != 0) ::_exit(2);
        const std::optional<std::string> first = facts.host_name();
        const char* renamed = first == "renamed-a" ? "renamed-b" : "renamed-a";
        if (::sethostname(renamed, std::strlen(renamed)) != 0) ::_exit(3);
        ::_exit(facts.host_name() == renamed ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// The count of processors online follows the kernel's list of them. A child of its
// own, in a private mount namespace (which needs the right to make one), lays a file
// of its own over that list and rewrites it between two calls.
class OnlineProcessors : public test_support::TempDirTest {};

TEST_F(OnlineProcessors, TheNextCallSeesProcessorsTakenOnlineOrOffline) {
  const std::filesystem::path list = dir() / "online";
  const auto status = test_support::run_in_child([&] {
    const SystemFacts& facts = machine_facts();
    (void)facts.available_processors();  // a count taken before the change
    if (::unshare(CLONE_NEWNS) != 0) return 77;
    // Private, so that the file laid over the list shows nowhere else.
    CHILD_CHECK(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
    std::ofstream(list) << "0-1\n";
    if (::mount(list.c_str(), "/sys/devices/system/cpu/online", nullptr, MS_BIND, nullptr) != 0) return 77;
    const struct {
      const char* online;
      std::uint32_t count;
    } cases[] = {{"0-1\n", 2}, {"0-4\n", 5}, {"0,2,5-6\n", 4}, {"3\n", 1}};
    for (const auto& c : cases) {
      // Rewritten in place: the mount holds this very file.
      std::ofstream(list, std::ios::trunc) << c.online;
      if (facts.available_processors() != c.count) {
        std::fprintf(stderr, "%s gave %u\n", c.online, facts.available_processors());
        return 1;
      }
    }
    return 0;
  });
  if (status == test_support::exited(77)) GTEST_SKIP() << "no right to lay a file over the processor list";
  EXPECT_EQ(status, test_support::exited(0));
}

}  // namespace
}  // namespace quorent::system_util
