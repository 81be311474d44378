#pragma once

// Bytes from the operating system's random source: unpredictable, never repeated
// between processes or threads, and unaffected by fork (no state lives in the process).

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorent::platform {

// Fills `bytes`. Waits only while the system's source is not yet seeded early at
// boot. A source that cannot be used at all aborts the process: ids and names made
// from anything weaker would silently collide.
void random_bytes(std::span<std::uint8_t> bytes);

}  // namespace quorent::platform
