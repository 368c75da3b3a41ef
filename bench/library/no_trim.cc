// The memory benchmark's baseline switch, for benchmarks only: preloaded
// into the program (LD_PRELOAD), it stands in for the C library's
// malloc_trim, which then gives nothing back, so that the program keeps
// freed memory in its allocator as it did before it gave it back after a
// large reply. It takes itself out of the environment as it loads: the web
// engine's processes, which the program starts and which trim for
// themselves under memory pressure, run as they always do.

#include <cstddef>
#include <cstdlib>

extern "C" int malloc_trim(std::size_t) { return 0; }

namespace {

__attribute__((constructor)) void leave_child_processes_alone() { unsetenv("LD_PRELOAD"); }

}  // namespace
