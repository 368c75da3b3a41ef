#include "platform/memory.h"

#include <malloc.h>

namespace platform {

void release_free_memory() {
#ifdef __GLIBC__
  // Walks every arena and hands the free pages inside it back as well as
  // those at its top, which is where a large reply's freed copies lie:
  // memory freed before them is still in use above them.
  malloc_trim(0);
#endif
}

}  // namespace platform
