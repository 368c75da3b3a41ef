#include "platform/memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform {
namespace {

// A walk that counts itself and, while `hold` is set, waits at its start
// until the test lets it go.
struct HeldWalk {
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = true;
  int started = 0;

  void operator()() {
    std::unique_lock lock(mutex);
    ++started;
    changed.notify_all();
    changed.wait(lock, [this] { return !hold; });
  }
  bool wait_started(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return started >= count; });
  }
  void let_go() {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }
};

// A large reply that comes while a walk runs may lie in an arena the walk
// has passed: it is walked once more after that walk, however many come
// meanwhile, and a later request walks again.
TEST(BackgroundRelease, ARequestDuringAWalkGetsOneMoreWalkAfterIt) {
  HeldWalk walk;
  {
    BackgroundRelease release([&walk] { walk(); });
    release.request();
    ASSERT_TRUE(walk.wait_started(1));
    release.request();
    release.request();
    {
      std::lock_guard lock(walk.mutex);
      EXPECT_EQ(walk.started, 1) << "a second walk ran beside the first";
    }
    walk.let_go();
    ASSERT_TRUE(walk.wait_started(2)) << "the request that came during the walk was dropped";
  }
  EXPECT_EQ(walk.started, 2);
}

TEST(BackgroundRelease, ARequestAfterAWalkWalksAgain) {
  HeldWalk walk;
  walk.let_go();
  {
    BackgroundRelease release([&walk] { walk(); });
    release.request();
    ASSERT_TRUE(walk.wait_started(1));
    release.request();
    ASSERT_TRUE(walk.wait_started(2));
  }
  EXPECT_EQ(walk.started, 2);
}

}  // namespace
}  // namespace platform
