#pragma once

#include <cstdint>
#include <deque>

namespace quorent::watchdog_server {

// Processor samples of one process over a fixed window. The mean always divides by
// the window, so a young average grows towards its full value as samples arrive and
// a short burst right after the start cannot reach a threshold on its own.
class MovingAverage {
 public:
  explicit MovingAverage(std::uint64_t window) : window_(window) {}

  // Newest at the front; the oldest beyond the window are dropped.
  void push(float sample);
  // Sum of the kept samples / window, in float arithmetic. Window 0 gives NaN, which
  // compares greater than no threshold.
  float mean() const;

  const std::deque<float>& samples() const { return samples_; }
  std::uint64_t window() const { return window_; }

 private:
  std::deque<float> samples_;
  std::uint64_t window_;
};

}  // namespace quorent::watchdog_server
