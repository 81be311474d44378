#pragma once

// Counts the heap a test program takes through operator new (the JSON values, strings
// and vectors of the code under test). Linked as an object of its own, by test programs
// of their own only: it replaces the global operator new and delete of the program.

#include <cstddef>

namespace quorent::test_support::counting_heap {

// Bytes held through operator new now.
std::size_t live();
// The most held at once since the last restart_peak.
std::size_t peak();
// Every byte ever asked for: what was copied, however soon it was freed.
std::size_t total();
// Starts a new peak from what is held now, and gives that.
std::size_t restart_peak();
// The most held at once since the last restart_peak, and what is held now, above
// `baseline` (what restart_peak gave); zero where less is held, as once what was
// held before is freed.
std::size_t peak_above(std::size_t baseline);
std::size_t live_above(std::size_t baseline);

}  // namespace quorent::test_support::counting_heap
