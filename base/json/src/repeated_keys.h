#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace quorent::json::detail {

// A key given twice keeps its first place and takes its last value. For `count`
// members whose keys `key_of(i)` gives, in text order: the member whose value
// each place takes, or `count` for a later repeat whose place is dropped; empty
// when no key is repeated. Sorting the positions by key finds the repeats in
// n log n compares whatever the keys (a hash table could be flooded with
// colliding keys, and a search per member is quadratic).
template <class KeyOf>
std::vector<std::size_t> repeated_key_places(std::size_t count, KeyOf key_of) {
  if (count < 2) return {};
  if (count <= 8) {
    // Small objects, the usual ones, are checked without allocating.
    bool repeated = false;
    for (std::size_t i = 0; i < count && !repeated; ++i)
      for (std::size_t j = i + 1; j < count && !repeated; ++j) repeated = key_of(i) == key_of(j);
    if (!repeated) return {};
  }
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key_of(a) < key_of(b); });
  std::vector<std::size_t> value_of;
  for (std::size_t run = 0; run < count;) {
    std::size_t next = run + 1;
    while (next < count && key_of(order[next]) == key_of(order[run])) ++next;
    if (next - run > 1) {
      if (value_of.empty()) {
        value_of.resize(count);
        for (std::size_t i = 0; i < count; ++i) value_of[i] = i;
      }
      value_of[order[run]] = order[next - 1];
      for (std::size_t k = run + 1; k < next; ++k) value_of[order[k]] = count;
    }
    run = next;
  }
  return value_of;
}

// The same rule applied to members held in a vector: the members are rebuilt
// only when a key was repeated.
template <class Member, class Alloc, class KeyOf, class ValueOf>
void merge_repeated_keys(std::vector<Member, Alloc>& members, KeyOf key_of, ValueOf value_of) {
  const std::vector<std::size_t> places =
      repeated_key_places(members.size(), [&](std::size_t i) -> decltype(auto) { return key_of(members[i]); });
  if (places.empty()) return;
  std::vector<Member, Alloc> kept;
  kept.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (places[i] == members.size()) continue;
    if (places[i] != i) value_of(members[i]) = std::move(value_of(members[places[i]]));
    kept.push_back(std::move(members[i]));
  }
  members.swap(kept);
}

}  // namespace quorent::json::detail
