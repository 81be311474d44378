// What writing a text member by member and keeping an unknown member's value cost
// the heap, for values nested as deep as the reader goes against the same values
// flat: the cost follows the text's size, never its depth. Its own program, since
// it counts every allocation through a replaced global operator new.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/unknown_members.h"
#include "json/writer.h"
#include "test_support/counting_heap.h"
#include "test_support/json_texts.h"

namespace quorent::json {
namespace {

namespace counting_heap = test_support::counting_heap;
using test_support::filled;
using test_support::nested_objects;
using test_support::one_string;

struct Heap {
  // Above what was live before, at the peak.
  std::size_t peak = 0;
  // Every byte asked for: what was copied, however soon it was freed.
  std::size_t total = 0;
};

template <class Work>
Heap measure(Work&& work) {
  const std::size_t before = counting_heap::restart_peak();
  const std::size_t total_before = counting_heap::total();
  work();
  return {counting_heap::peak_above(before), counting_heap::total() - total_before};
}

constexpr std::size_t kBytes = 256 * 1024;
constexpr std::size_t kLevels = 125;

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
    made.push_back({"a run of escapes", one_string("", "\\u0041", "", "", kBytes)});
    made.push_back({"strings", filled("[", "\"abc\"", "]", kBytes)});
    made.push_back({"escaped strings", filled("[", "\"\\n\"", "]", kBytes)});
    made.push_back({"zeros", filled("[", "0", "]", kBytes)});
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

// Besides what the flat value costs: the places of a few hundred containers.
constexpr std::size_t kLevelAllowance = 64 * 1024;

// What `use` costs on each body nested `kLevels` deep stays within the allowance of
// what it costs on the body flat, at the peak and in all.
template <class Use>
void expect_depth_costs_nothing(Use&& use) {
  for (const Body& body : bodies()) {
    const std::string deep = nested_objects(kLevels, body.text);
    const Heap flat_heap = measure([&] { use(body.text); });
    const Heap deep_heap = measure([&] { use(deep); });
    std::fprintf(stderr, "%s: flat peak %zu KiB, all %zu KiB; %zu levels deep peak %zu KiB, all %zu KiB\n", body.name,
                 flat_heap.peak / 1024, flat_heap.total / 1024, kLevels, deep_heap.peak / 1024, deep_heap.total / 1024);
    EXPECT_LE(deep_heap.peak, flat_heap.peak + kLevelAllowance) << body.name;
    EXPECT_LE(deep_heap.total, flat_heap.total + kLevelAllowance) << body.name;
  }
}

// The writer fed member by member holds one decoded string at a time, and reads
// each byte a bounded number of times: a level copies and decodes nothing again.
TEST(DeepValuesHeap, WritingAParsedTextCostsWhatItsFlatValueCosts) {
  expect_depth_costs_nothing([](const std::string& text) {
    JsonWriter writer(JsonWriter::Style::Compact);
    writer.reserve(2 * kBytes);
    if (!write_parsed_text(text, writer)) std::abort();
  });
}

// An unknown member's value is kept as compact text written once: no level holds
// or copies the text of the levels inside it.
TEST(DeepValuesHeap, KeepingAnUnknownMemberCostsWhatItsFlatValueCosts) {
  expect_depth_costs_nothing([](const std::string& text) {
    UnknownMembers::Builder builder;
    TextReader reader(text);
    if (!builder.add(0, "u", reader) || !reader.finish()) std::abort();
  });
}

}  // namespace
}  // namespace quorent::json
