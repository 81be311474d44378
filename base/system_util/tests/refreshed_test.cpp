#include "system_util/refreshed.h"

#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "system_util/system_facts.h"

namespace quorent::system_util {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The source changes right after the first read: the cached value is kept until
// the bound has passed since that read, then the change is seen; a clock that went
// back (a fake here; the steady clock never does) forces a read as well.
TEST(Refreshed, KeepsAValueForTheBoundThenSeesTheChange) {
  Clock::time_point now{std::chrono::seconds(100)};
  int source = 1;
  int reads = 0;
  Refreshed<int> fact([&] { ++reads; return source; }, std::chrono::seconds(1), [&] { return now; });

  EXPECT_EQ(fact.get(), 1);
  source = 2;
  for (auto step : {milliseconds(0), milliseconds(500), milliseconds(499)}) {
    now += step;
    EXPECT_EQ(fact.get(), 1) << "at +" << (now.time_since_epoch() - std::chrono::seconds(100)).count();
  }
  EXPECT_EQ(reads, 1);
  now += milliseconds(1);  // one second after the read
  EXPECT_EQ(fact.get(), 2);
  EXPECT_EQ(reads, 2);

  source = 3;
  now -= milliseconds(10);
  EXPECT_EQ(fact.get(), 3);
  EXPECT_EQ(reads, 3);
}

// Facts the machine keeps for a bound still agree with a fresh read, and a real
// change (a process's parent ending, so that it is adopted) is seen within the
// bound.
TEST(Refreshed, MachineFactsFollowTheMachine) {
  const SystemFacts& facts = machine_facts();
  EXPECT_EQ(facts.host_name(), platform::host_name().value());
  EXPECT_EQ(facts.hardware_addresses(), platform::hardware_addresses().value());
  EXPECT_EQ(facts.parent_process_id(static_cast<std::uint32_t>(::getpid())),
            static_cast<std::uint32_t>(::getppid()));

  // A child whose own child outlives it: the grandchild's parent changes from the
  // child to whoever adopts it.
  // Each waits for the end of its own pipe; only the test holds the writing ends.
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

  ::close(child_hold[1]);  // the child ends
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The cached answer may stand for up to the bound; a little past it, the
  // adoption shows.
  const auto give_up = Clock::now() + kFactRefresh + std::chrono::seconds(4);
  std::optional<std::uint32_t> seen;
  do {
    std::this_thread::sleep_for(milliseconds(50));
    seen = facts.parent_process_id(static_cast<std::uint32_t>(grandchild));
  } while (seen == static_cast<std::uint32_t>(child) && Clock::now() < give_up);
  EXPECT_NE(seen, static_cast<std::uint32_t>(child));
  EXPECT_EQ(seen, parent_process_id(static_cast<std::uint32_t>(grandchild)));
  ::close(grandchild_hold[1]);  // the grandchild ends; its adopter reaps it
  ::close(ready[0]);
}

// The memory figures are kept only briefly: 64 MiB that this process touches show
// in its resident memory a little after the bound.
TEST(Refreshed, OwnMemoryGrowthShowsAfterTheShortBound) {
  const SystemFacts& facts = machine_facts();
  const std::uint64_t before = facts.process_memory_bytes().value_or(0);
  ASSERT_GT(before, 0u);
  constexpr std::size_t kGrowth = std::size_t{64} << 20;
  std::vector<char> touched(kGrowth, 1);
  const auto give_up = Clock::now() + kMemoryRefresh + std::chrono::seconds(4);
  std::uint64_t seen = before;
  do {
    std::this_thread::sleep_for(milliseconds(20));
    seen = facts.process_memory_bytes().value_or(0);
  } while (seen < before + kGrowth / 2 && Clock::now() < give_up);
  EXPECT_GE(seen, before + kGrowth / 2) << "touched " << static_cast<int>(touched.back());
}

}  // namespace
}  // namespace quorent::system_util
