#include "platform/memory.h"

#include <malloc.h>

#include <exception>
#include <thread>

namespace platform {

void release_free_memory() {
#ifdef __GLIBC__
  // Walks every arena and hands the free pages inside it back as well as
  // those at its top, which is where a large reply's freed copies lie:
  // memory freed before them is still in use above them.
  malloc_trim(0);
#endif
}

BackgroundRelease::~BackgroundRelease() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return !walking_; });
}

void BackgroundRelease::request() {
  {
    std::lock_guard lock(mutex_);
    wanted_ = true;
    // The walk that runs sees the request when it ends and walks again.
    if (walking_) return;
    walking_ = true;
  }
  try {
    std::thread([this] { walk_while_wanted(); }).detach();
  } catch (const std::exception&) {
    std::lock_guard lock(mutex_);
    walking_ = false;
    wanted_ = false;
    idle_.notify_all();
  }
}

void BackgroundRelease::walk_while_wanted() {
  std::unique_lock lock(mutex_);
  while (wanted_) {
    wanted_ = false;
    lock.unlock();
    try {
      walk_();
    } catch (...) {
      // A walk that failed gives nothing back; the next request tries again.
    }
    lock.lock();
  }
  walking_ = false;
  idle_.notify_all();
}

}  // namespace platform
