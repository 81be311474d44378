#pragma once

// The process's own heap.

namespace quorent::platform {

// Fixes the allocator's mapping and trimming thresholds at their defaults for the
// rest of the run. glibc raises both after a large block is freed, up to 32 MiB,
// so that every later large block comes from a heap and stays there, where
// return_free_heap cannot give back a thread's; fixed, a large block is mapped and
// unmapped on its own, and a thread's heap returns its top on free. A process that
// builds large, short-lived structures now and then calls this once as it starts,
// before the first.
void fix_heap_thresholds();

// Hands the free pages of the heap (every thread's) back to the system. The
// allocator keeps what a large, short-lived structure freed for reuse, and a
// long-running process would carry it as resident memory for the rest of its
// run; a caller that has just dropped one calls this once. Costs a walk of the
// free lists, so it is not for hot paths.
void return_free_heap();

}  // namespace quorent::platform
