#pragma once
// The program's memory as its allocator holds it.

#include <condition_variable>
#include <functional>
#include <mutex>

namespace platform {

// Gives the memory that the allocator holds free back to the system, from
// every thread's arena. The allocator keeps what a thread has freed for
// that thread's next allocations, and the transient copies of one large
// command reply (100,000 scanned tracks) would otherwise stay with the
// program for good, a few hundred MB more for every thread that built one.
// Live memory is untouched. Runs on the calling thread, which waits for
// each arena's lock in turn; any thread may call it. Does nothing where
// the allocator cannot.
//
// Its cost grows with the number of free blocks it walks, not with the
// memory they hold. Measured on this machine (glibc 2.36, release build):
// 70 to 110 ms after the reply of a scan of 100,000 tracks (43 MB of JSON)
// through the program's dispatcher and engines; 25 ms on a heap of 300 MB
// in blocks of 64 B to 4 KB with every other one free (75,600 free
// blocks), but 1.0 to 1.4 s on a heap of 300 MB in blocks of 16 to 128 B
// with every other one free (2 to 4 million free blocks); 5.6 s has been
// seen on a fragmented heap of 300 MB. So it never runs where the person
// waits.
void release_free_memory();

// Runs release_free_memory on a thread of its own, one walk at a time, so
// that the caller never waits for it. A request that comes while a walk
// runs is not dropped: one more walk follows once that one has ended, as
// the walk may already have passed the arena where the memory freed since
// lies. Requests that come during one walk share the one after it.
class BackgroundRelease {
 public:
  // `walk` gives the memory back; release_free_memory unless a test's.
  explicit BackgroundRelease(std::function<void()> walk = release_free_memory) : walk_(std::move(walk)) {}
  // Waits for the walks that were asked for.
  ~BackgroundRelease();
  BackgroundRelease(const BackgroundRelease&) = delete;
  BackgroundRelease& operator=(const BackgroundRelease&) = delete;

  // Asks for a walk. Any thread; never waits for one. Where no thread can
  // be started, the walk is left out.
  void request();

 private:
  void walk_while_wanted();

  std::function<void()> walk_;
  std::mutex mutex_;
  std::condition_variable idle_;
  bool walking_ = false;
  bool wanted_ = false;
};

}  // namespace platform
