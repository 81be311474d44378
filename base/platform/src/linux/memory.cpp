#include "platform/memory.h"

#include <malloc.h>

namespace quorent::platform {

void fix_heap_thresholds() {
  // Setting a threshold also stops glibc moving it: at 128 KiB, its default, it
  // stays where the allocator starts it.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

void return_free_heap() {
  // Every arena: whole free pages inside the heaps, and the main heap's top (a
  // thread's heap gives back its own top as it frees, once the thresholds are
  // fixed).
  ::malloc_trim(0);
}

}  // namespace quorent::platform
