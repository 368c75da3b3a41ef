#pragma once
// The program's memory as its allocator holds it.

namespace platform {

// Gives the memory that the allocator holds free back to the system, from
// every thread's arena. The allocator keeps what a thread has freed for
// that thread's next allocations, and the transient copies of one large
// command reply (100,000 scanned tracks) would otherwise stay with the
// program for good, a few hundred MB more for every thread that built one.
// Live memory is untouched. Costs a few milliseconds for every 100 MB held
// free, on the calling thread, which waits for each arena's lock in turn;
// any thread may call it. Does nothing where the allocator cannot.
void release_free_memory();

}  // namespace platform
