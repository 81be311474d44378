// What writing a text member by member and keeping an unknown member's value cost
// the heap, for values nested as deep as the reader goes against the same values
// flat: the cost follows the text's size, never its depth. Its own program, since
// it counts every allocation through a replaced global operator new.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/unknown_members.h"
#include "json/writer.h"

namespace {

// Live, peak and all bytes ever asked of operator new; each block keeps its size
// in a header, so that a block's release takes back exactly what it added.
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};
std::atomic<std::size_t> total_bytes{0};

constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted_allocation(std::size_t size) {
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(block) = size;
  total_bytes += size;
  const std::size_t now = live_bytes += size;
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return block + kHeader;
}

void counted_release(void* pointer) noexcept {
  if (pointer == nullptr) return;
  auto* block = static_cast<unsigned char*>(pointer) - kHeader;
  live_bytes -= *reinterpret_cast<std::size_t*>(block);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_allocation(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { counted_release(block); }
void operator delete[](void* block) noexcept { counted_release(block); }
void operator delete(void* block, std::size_t) noexcept { counted_release(block); }
void operator delete[](void* block, std::size_t) noexcept { counted_release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { counted_release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { counted_release(block); }

namespace quorent::json {
namespace {

struct Heap {
  // Above what was live before, at the peak.
  std::size_t peak = 0;
  // Every byte asked for: what was copied, however soon it was freed.
  std::size_t total = 0;
};

template <class Work>
Heap measure(Work&& work) {
  const std::size_t before = live_bytes.load();
  peak_bytes = before;
  const std::size_t total_before = total_bytes.load();
  work();
  return {peak_bytes.load() - before, total_bytes.load() - total_before};
}

constexpr std::size_t kBytes = 256 * 1024;
constexpr std::size_t kLevels = 125;

std::string filled(std::string_view element) {
  std::string text = "[";
  while (text.size() + element.size() + 2 <= kBytes) {
    if (text.size() > 1) text += ',';
    text += element;
  }
  return text + "]";
}

struct Body {
  const char* name;
  std::string text;
};

// The bulk of a large file, in the shapes that cost a reader most: strings it
// decodes (one long one holding a single escape, a run of escapes), short strings
// and numbers by the thousand, an object of distinct keys.
const std::vector<Body>& bodies() {
  static const std::vector<Body> all = [] {
    std::vector<Body> made;
    made.push_back({"one long string of one escape",
                    "\"" + std::string(kBytes / 2, 'a') + "\\n" + std::string(kBytes / 2, 'a') + "\""});
    std::string run = "\"";
    while (run.size() + 7 <= kBytes) run += "\\u0041";
    made.push_back({"a run of escapes", run + "\""});
    made.push_back({"strings", filled("\"abc\"")});
    made.push_back({"escaped strings", filled("\"\\n\"")});
    made.push_back({"zeros", filled("0")});
    std::string keys = "{";
    char member[32];
    for (std::size_t i = 0; keys.size() + 16 <= kBytes; ++i) {
      std::snprintf(member, sizeof member, "%s\"k%07zu\":0", i == 0 ? "" : ",", i);
      keys += member;
    }
    made.push_back({"an object of distinct keys", keys + "}"});
    return made;
  }();
  return all;
}

// The body as the one member of objects nested `levels` deep.
std::string nested(const std::string& body, std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += "{\"x\":";
  text += body;
  text.append(levels, '}');
  return text;
}

// Besides what the flat value costs: the places of a few hundred containers.
constexpr std::size_t kLevelAllowance = 64 * 1024;

// The writer fed member by member holds one decoded string at a time, and reads
// each byte a bounded number of times: a level copies and decodes nothing again.
TEST(DeepValuesHeap, WritingAParsedTextCostsWhatItsFlatValueCosts) {
  for (const Body& body : bodies()) {
    const std::string deep = nested(body.text, kLevels);
    const auto write = [](const std::string& text) {
      JsonWriter writer(JsonWriter::Style::Compact);
      writer.reserve(2 * kBytes);
      if (!write_parsed_text(text, writer)) std::abort();
    };
    const Heap flat_heap = measure([&] { write(body.text); });
    const Heap deep_heap = measure([&] { write(deep); });
    std::fprintf(stderr, "%s: flat peak %zu KiB, all %zu KiB; %zu levels deep peak %zu KiB, all %zu KiB\n", body.name,
                 flat_heap.peak / 1024, flat_heap.total / 1024, kLevels, deep_heap.peak / 1024, deep_heap.total / 1024);
    EXPECT_LE(deep_heap.peak, flat_heap.peak + kLevelAllowance) << body.name;
    EXPECT_LE(deep_heap.total, flat_heap.total + kLevelAllowance) << body.name;
  }
}

// An unknown member's value is kept as compact text written once: no level holds
// or copies the text of the levels inside it.
TEST(DeepValuesHeap, KeepingAnUnknownMemberCostsWhatItsFlatValueCosts) {
  for (const Body& body : bodies()) {
    const std::string deep = nested(body.text, kLevels);
    const auto keep = [](const std::string& text) {
      UnknownMembers::Builder builder;
      TextReader reader(text);
      if (!builder.add(0, "u", reader) || !reader.finish()) std::abort();
    };
    const Heap flat_heap = measure([&] { keep(body.text); });
    const Heap deep_heap = measure([&] { keep(deep); });
    std::fprintf(stderr, "%s: flat peak %zu KiB, all %zu KiB; %zu levels deep peak %zu KiB, all %zu KiB\n", body.name,
                 flat_heap.peak / 1024, flat_heap.total / 1024, kLevels, deep_heap.peak / 1024, deep_heap.total / 1024);
    EXPECT_LE(deep_heap.peak, flat_heap.peak + kLevelAllowance) << body.name;
    EXPECT_LE(deep_heap.total, flat_heap.total + kLevelAllowance) << body.name;
  }
}

}  // namespace
}  // namespace quorent::json
