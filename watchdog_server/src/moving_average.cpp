/*
 * Keeps at most window_ samples, newest at the front, and averages them; push drops the oldest
 * once the window overflows.
 */
#include "watchdog_server/moving_average.h"

namespace quorent::watchdog_server {

void MovingAverage::push(float sample) {
  samples_.push_front(sample);
  while (samples_.size() > window_) samples_.pop_back();
}

float MovingAverage::mean() const {
  float sum = -0.0f;
  for (float sample : samples_) sum += sample;
  return sum / static_cast<float>(window_);
}

}  // namespace quorent::watchdog_server
