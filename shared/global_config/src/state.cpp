#include <condition_variable>
#include <mutex>
#include <thread>

#include "application/fatal_stop.h"
#include "global_config/state.h"

namespace quorent::global_config {
namespace {

// A one-time creation that, unlike std::call_once, knows its loading thread: a
// touch from inside the load is a fatal stop rather than a deadlock, and a load
// that stopped fatally leaves every later touch a fatal stop.
class GlobalConfigCell {
 public:
  SharedGlobalConfig get() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      switch (phase_) {
        case Phase::Ready:
          return value_;
        case Phase::Failed:
          lock.unlock();
          application::fatal_stop("the shared configuration failed to load earlier in this process");
        case Phase::Loading:
          if (loader_ == std::this_thread::get_id()) {
            lock.unlock();
            application::fatal_stop("the shared configuration was touched from inside its own load");
          }
          loaded_.wait(lock);
          continue;
        case Phase::Empty:
          break;
      }
      phase_ = Phase::Loading;
      loader_ = std::this_thread::get_id();
      lock.unlock();
      SharedGlobalConfig loaded;
      try {
        loaded = load_global_config();
      } catch (...) {
        finish(Phase::Failed, nullptr);
        throw;
      }
      finish(Phase::Ready, std::move(loaded));
      lock.lock();
    }
  }

 private:
  enum class Phase { Empty, Loading, Ready, Failed };

  void finish(Phase phase, SharedGlobalConfig value) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      phase_ = phase;
      value_ = std::move(value);
    }
    loaded_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable loaded_;
  Phase phase_ = Phase::Empty;
  std::thread::id loader_;
  SharedGlobalConfig value_;
};

GlobalConfigCell& cell() {
  static auto* created = new GlobalConfigCell;
  return *created;
}

}  // namespace

SharedGlobalConfig GLOBAL_CONFIG() { return cell().get(); }

GlobalConfig global_config_snapshot() {
  SharedGlobalConfig shared = GLOBAL_CONFIG();
  return shared->read()->config;
}

ObservedConfig observe_global_config() {
  SharedGlobalConfig shared = GLOBAL_CONFIG();
  auto guard = shared->write();
  guard->observed = true;
  ObservedConfig observed{guard->config, std::nullopt};
  if (guard->fault) observed.load_error = guard->load_error;
  return observed;
}

}  // namespace quorent::global_config
