#include "base/poison_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace vm {
namespace {

TEST(PoisonMutexTest, ExceptionLeavingALockedScopePoisonsForLaterLockers) {
  PoisonMutex<int> mutex(1);
  EXPECT_THROW(
      {
        auto value = mutex.lock();
        *value = 2;
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  auto value = mutex.lock();
  EXPECT_TRUE(value.poisoned());
  EXPECT_TRUE(mutex.is_poisoned());
  // The half-changed value is still there for whoever wants to look.
  EXPECT_EQ(*value, 2);
}

TEST(PoisonMutexTest, OrdinaryUnlockAndExceptionsCaughtInsideTheScopeLeaveItClean) {
  PoisonMutex<int> mutex;
  {
    auto value = mutex.lock();
    try {
      throw std::runtime_error("handled inside");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(mutex.lock().poisoned());
}

TEST(PoisonMutexTest, LockingDuringAnUnrelatedUnwindDoesNotPoison) {
  // A destructor that locks while some other exception unwinds the stack:
  // the exception was thrown before the lock was taken, not while held.
  PoisonMutex<int> mutex;
  struct LocksOnDestruction {
    PoisonMutex<int>& mutex;
    ~LocksOnDestruction() {
      auto value = mutex.lock();
      ++*value;
    }
  };
  try {
    LocksOnDestruction locker{mutex};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  auto value = mutex.lock();
  EXPECT_FALSE(value.poisoned());
  EXPECT_EQ(*value, 1);
}

TEST(PoisonMutexTest, PoisonSeenFromAnotherThread) {
  PoisonMutex<int> mutex;
  std::thread([&] {
    try {
      auto value = mutex.lock();
      throw std::runtime_error("worker failed");
    } catch (const std::runtime_error&) {
    }
  }).join();
  EXPECT_TRUE(mutex.lock().poisoned());
}

}  // namespace
}  // namespace vm
