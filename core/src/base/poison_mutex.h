#pragma once
// A mutex that owns the value it guards and remembers a failed holder.
//
// When an exception leaves the scope of a lock while the lock is held, the
// mutex marks itself poisoned and stays poisoned for the rest of its life:
// the holder may have left the value half-changed. Later lockers still get
// the lock and the value, and see the mark through Guard::poisoned(), so each
// caller decides what a poisoned state means for it (usually: refuse, with an
// error text, and change nothing).

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace vm {

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&&) = delete;
    Guard& operator=(Guard&&) = delete;
    // Unlocks; marks the mutex poisoned when an exception that was thrown
    // after locking is unwinding through this guard.
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_at_lock_) {
        owner_.poisoned_.store(true, std::memory_order_relaxed);
      }
    }

    // True when a holder before this one left by an exception.
    bool poisoned() const { return poisoned_at_lock_; }
    T& operator*() { return owner_.value_; }
    T* operator->() { return &owner_.value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex& owner)
        : owner_(owner),
          lock_(owner.mutex_),
          exceptions_at_lock_(std::uncaught_exceptions()),
          poisoned_at_lock_(owner.poisoned_.load(std::memory_order_relaxed)) {}

    PoisonMutex& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
    bool poisoned_at_lock_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Blocks until the lock is free. The guard unlocks when it goes out of
  // scope; it is neither copied nor moved, so it cannot outlive that scope.
  [[nodiscard]] Guard lock() { return Guard(*this); }

  // The mark as it is now, without locking.
  bool is_poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace vm
