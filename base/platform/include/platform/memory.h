#pragma once

// The process's own heap.

namespace quorent::platform {

// Hands the free pages of the heap (every thread's) back to the system. The
// allocator keeps what a large, short-lived structure freed for reuse, and a
// long-running process would carry it as resident memory for the rest of its
// run; a caller that has just dropped one calls this once. Costs a walk of the
// free lists, so it is not for hot paths.
void return_free_heap();

}  // namespace quorent::platform
