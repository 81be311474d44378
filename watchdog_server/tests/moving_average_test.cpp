/*
 * Checks that MovingAverage keeps only the newest `window` samples, newest first, and that its
 * mean divides their sum by the window even before the window fills.
 */
#include "watchdog_server/moving_average.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace quorent::watchdog_server {
namespace {

TEST(MovingAverage, DividesByTheWindowNotByTheSamplesHeld) {
  struct Case {
    std::uint64_t window;
    std::vector<float> pushes;
    std::vector<float> kept;  // newest first
    float mean;
  };
  // Pushing 1..16 into a window of 15 keeps 16 down to 2, whose sum 135 over 15 gives 9; three
  // ones give 3/15 = 0.2.
  const Case cases[] = {
      {15, {1, 1, 1}, {1, 1, 1}, 0.2f},
      {15, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
       {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2}, 9.0f},
      {1, {3, 7, 5}, {5}, 5.0f},
      {2, {}, {}, 0.0f},
  };
  for (const auto& c : cases) {
    MovingAverage average(c.window);
    for (float sample : c.pushes) average.push(sample);
    EXPECT_EQ(std::vector<float>(average.samples().begin(), average.samples().end()), c.kept)
        << "window " << c.window;
    EXPECT_FLOAT_EQ(average.mean(), c.mean) << "window " << c.window;
  }
}

TEST(MovingAverage, WindowZeroHoldsNothingAndNeverExceedsAThreshold) {
  MovingAverage average(0);
  average.push(5);
  average.push(50);
  EXPECT_TRUE(average.samples().empty());
  EXPECT_TRUE(std::isnan(average.mean()));
  // NaN compares false with anything, so a window of zero never trips a mean > threshold check.
  EXPECT_FALSE(average.mean() > 0.9f);
}

}  // namespace
}  // namespace quorent::watchdog_server
