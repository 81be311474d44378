#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_ops.h"

namespace quorent::platform {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// A time as a file system that keeps it to `step` stores it.
std::int64_t cut_to(std::int64_t time_ns, std::int64_t step) {
  const std::int64_t rest = (time_ns % step + step) % step;
  return time_ns - rest;
}

// Whatever step a file system cut a time to, the bound is at least that step, so
// two changes at least the bound apart never share a time; a time a fine file
// system took as it was keeps the bound at a nanosecond, so nothing costs a read
// more there.
TEST(CoarsestTimeStep, BoundsEveryStepAFileSystemMayCutTo) {
  const std::vector<std::int64_t> steps = {1,          10,          100,          1'000,     10'000,
                                           100'000,    1'000'000,   10'000'000,   100'000'000,
                                           kSecond,    2 * kSecond};
  // Clock readings of today, of the seconds before 1970 and of early 1970.
  const std::vector<std::int64_t> times = {1'765'000'123'456'789, 1'765'000'999'999'999, 1'765'000'000'000'001,
                                           -1, -1'234'567'891, 7'654'321'987};
  for (std::int64_t step : steps) {
    for (std::int64_t time : times) {
      const std::int64_t kept = cut_to(time, step);
      const std::int64_t bound = coarsest_time_step_ns(kept);
      EXPECT_GE(bound, step) << kept;
      EXPECT_LE(bound, 2 * kSecond) << kept;
    }
  }
  for (std::int64_t time : times) {
    if (time % 10 != 0) {
      EXPECT_EQ(coarsest_time_step_ns(time), 1) << time;
    }
  }
}

}  // namespace
}  // namespace quorent::platform
