#pragma once

// Locks that remember a fatal stop of their holder. A stop that unwinds through a
// guard poisons its lock; every later acquisition, on any thread, is then a fatal
// stop with the fixed text "called `Result::unwrap()` on an `Err` value".

#include <condition_variable>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "application/fatal_stop.h"

namespace quorent::application {

template <typename T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // For waiting on a condition variable with this lock.
    std::unique_lock<std::mutex>& native() { return lock_; }

   private:
    friend class Mutex;
    explicit Guard(Mutex* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {
      if (owner_->poisoned_) {
        lock_.unlock();
        fatal_stop(kPoisonedLockText);
      }
    }
    Mutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  template <typename... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Guard is neither movable nor copyable; callers bind it with `auto guard = m.lock();`
  // (guaranteed copy elision).
  Guard lock() { return Guard(this); }

  bool is_poisoned() {
    std::lock_guard<std::mutex> lock(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

template <typename T>
class RwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&&) = delete;
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

   private:
    friend class RwLock;
    explicit ReadGuard(RwLock* owner) : owner_(owner), lock_(owner->mutex_) {
      if (owner_->poisoned_) {
        lock_.unlock();
        fatal_stop(kPoisonedLockText);
      }
    }
    RwLock* owner_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class RwLock;
    explicit WriteGuard(RwLock* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {
      if (owner_->poisoned_) {
        lock_.unlock();
        fatal_stop(kPoisonedLockText);
      }
    }
    RwLock* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    int exceptions_at_entry_;
  };

  template <typename... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // A stop while holding only a read guard leaves the lock sound, as readers cannot
  // have left the value half-changed.
  ReadGuard read() { return ReadGuard(this); }

  WriteGuard write() { return WriteGuard(this); }

 private:
  std::shared_mutex mutex_;
  // Written only under the exclusive lock, read under either lock.
  bool poisoned_ = false;
  T value_;
};

}  // namespace quorent::application
