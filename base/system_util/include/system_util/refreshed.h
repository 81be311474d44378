#pragma once

// A fact read from its source at most once per bound: the send loop asks for the
// same machine facts for every event, and some of them (the interface list above
// all) cost far more to read than an event's whole send. A change at the source is
// seen at the first call after the bound has passed since the last read.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace quorent::system_util {

template <typename T>
class Refreshed {
 public:
  using Clock = std::chrono::steady_clock;

  Refreshed(std::function<T()> read, Clock::duration bound, std::function<Clock::time_point()> now = Clock::now)
      : read_(std::move(read)), bound_(bound), now_(std::move(now)) {}

  // The value read at most `bound` ago, or a fresh read. Callers at the same time
  // wait for one read rather than each making their own.
  T get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = now_();
    if (!value_ || now - read_at_ >= bound_ || now < read_at_) {
      value_ = read_();
      read_at_ = now_();
    }
    return *value_;
  }

 private:
  std::function<T()> read_;
  Clock::duration bound_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  mutable std::optional<T> value_;
  mutable Clock::time_point read_at_{};
};

}  // namespace quorent::system_util
