/*
 * Replaces the global operator new and delete so every allocation through them is counted: bytes
 * live now, the peak of live bytes and the total ever allocated. Each block counts as its
 * malloc_usable_size, both when allocated and when freed. A test calls restart_peak before a step,
 * then peak_above or live_above to read the growth over that baseline.
 */
#include "test_support/counting_heap.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// A block counts as what the allocator gave (its usable size), so that its release
// takes back exactly what it added.
std::atomic<std::size_t> live_bytes{0};
// This is the highest live_bytes seen since start or since the last restart_peak.
std::atomic<std::size_t> peak_bytes{0};
// This total only grows.
std::atomic<std::size_t> total_bytes{0};

void* counted_allocation(std::size_t size) {
  // A zero-byte request gets one byte, so each new still returns a distinct non-null block.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  const std::size_t usable = malloc_usable_size(block);
  total_bytes += usable;
  // The atomic += yields the value after this thread's addition, so now is this allocation's own
  // result.
  const std::size_t now = live_bytes += usable;
  std::size_t peak = peak_bytes.load();
  // The peak is raised only while now is larger. A failed exchange reloads peak, and the loop
  // stops once another thread has stored a peak at least as high.
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return block;
}

void counted_release(void* block) noexcept {
  if (block == nullptr) return;
  live_bytes -= malloc_usable_size(block);
  std::free(block);
}

}  // namespace

namespace quorent::test_support::counting_heap {

std::size_t live() { return live_bytes.load(); }
std::size_t peak() { return peak_bytes.load(); }
std::size_t total() { return total_bytes.load(); }
std::size_t restart_peak() {
  const std::size_t now = live_bytes.load();
  peak_bytes = now;
  return now;
}
std::size_t peak_above(std::size_t baseline) {
  const std::size_t now = peak_bytes.load();
  // With baseline 1000 and peak 1500 the result is 500. With peak 800 it is 0, not an unsigned
  // wrap.
  return now > baseline ? now - baseline : 0;
}
std::size_t live_above(std::size_t baseline) {
  const std::size_t now = live_bytes.load();
  return now > baseline ? now - baseline : 0;
}

}  // namespace quorent::test_support::counting_heap

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    // The nothrow forms turn bad_alloc into nullptr.
    return counted_allocation(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { counted_release(block); }
void operator delete[](void* block) noexcept { counted_release(block); }
// Sized deletes ignore the size given, since counted_release measures the block itself.
void operator delete(void* block, std::size_t) noexcept { counted_release(block); }
void operator delete[](void* block, std::size_t) noexcept { counted_release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { counted_release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { counted_release(block); }
