#include <malloc.h>

#include <string>
#include <vector>

#include "application/thread.h"
#include "platform/memory.h"
#include "watchdog_server/entry.h"

int main(int argc, char** argv) {
  // glibc gives every thread that allocates an arena of its own, up to eight per
  // processor; the runtime starts a worker per processor, and each arena keeps its
  // freed memory resident. The watchdog allocates little and rarely at once, so two
  // arenas serve it without contention worth the memory.
  ::mallopt(M_ARENA_MAX, 2);
  // The configuration's load and every re-read build texts of up to a megabyte and
  // drop them: such a block is mapped and given back on its own from the start,
  // rather than kept in a heap the allocator grew for it.
  quorent::platform::fix_heap_thresholds();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  quorent::application::run_main([&]() -> int { quorent::watchdog_server::watchdog_main(args); });
}
