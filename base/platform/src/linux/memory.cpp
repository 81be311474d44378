#include "platform/memory.h"

#include <malloc.h>

#include <mutex>

namespace quorent::platform {

void return_free_heap() {
  // glibc raises its mapping and trimming thresholds after a large block is
  // freed, up to 32 MiB, so that every later large block comes from a heap and
  // stays there; and malloc_trim gives back the top of the main heap only, not
  // of a thread's. Fixed at their defaults, a large block is mapped and
  // unmapped on its own, and a thread's heap returns its top on free.
  static std::once_flag fixed;
  std::call_once(fixed, [] {
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  });
  // Every arena: whole free pages inside the heaps, and the main heap's top.
  ::malloc_trim(0);
}

}  // namespace quorent::platform
