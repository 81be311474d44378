#pragma once

// A one-time creation that, unlike std::call_once, knows its loading thread: a
// touch from inside the load is a fatal stop rather than a deadlock, and a load
// that stopped fatally leaves every later touch a fatal stop. Other threads wait
// for the load in progress.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "application/fatal_stop.h"

namespace quorent::global_config {

inline constexpr std::string_view kLoadFailedText = "the shared configuration failed to load earlier in this process";
inline constexpr std::string_view kReentrantLoadText = "the shared configuration was touched from inside its own load";

template <typename T>
class LoadOnce {
 public:
  explicit LoadOnce(std::function<T()> load) : load_(std::move(load)) {}

  // The value when the load has finished, without waiting or loading.
  std::optional<T> peek() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (phase_ != Phase::Ready) return std::nullopt;
    return value_;
  }

  T get() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      switch (phase_) {
        case Phase::Ready:
          return value_;
        case Phase::Failed:
          lock.unlock();
          application::fatal_stop(kLoadFailedText);
        case Phase::Loading:
          if (loader_ == std::this_thread::get_id()) {
            lock.unlock();
            application::fatal_stop(kReentrantLoadText);
          }
          loaded_.wait(lock);
          continue;
        case Phase::Empty:
          break;
      }
      phase_ = Phase::Loading;
      loader_ = std::this_thread::get_id();
      lock.unlock();
      T loaded;
      try {
        loaded = load_();
      } catch (...) {
        finish(Phase::Failed, T{});
        throw;
      }
      finish(Phase::Ready, std::move(loaded));
      lock.lock();
    }
  }

 private:
  enum class Phase { Empty, Loading, Ready, Failed };

  void finish(Phase phase, T value) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      phase_ = phase;
      value_ = std::move(value);
    }
    loaded_.notify_all();
  }

  std::function<T()> load_;
  std::mutex mutex_;
  std::condition_variable loaded_;
  Phase phase_ = Phase::Empty;
  std::thread::id loader_;
  T value_{};
};

}  // namespace quorent::global_config
