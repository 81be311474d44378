#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace quorent::json::detail {

// A key given twice keeps its first place and takes its last value. Sorting the
// positions by key finds the repeats in n log n compares whatever the keys (a
// hash table could be flooded with colliding keys, and a search per member is
// quadratic); the members are rebuilt only when a key was repeated.
template <class Member, class Alloc, class KeyOf, class ValueOf>
void merge_repeated_keys(std::vector<Member, Alloc>& members, KeyOf key_of, ValueOf value_of) {
  if (members.size() < 2) return;
  if (members.size() <= 8) {
    // Small objects, the usual ones, are checked without allocating.
    bool repeated = false;
    for (std::size_t i = 0; i < members.size() && !repeated; ++i)
      for (std::size_t j = i + 1; j < members.size() && !repeated; ++j)
        repeated = key_of(members[i]) == key_of(members[j]);
    if (!repeated) return;
  }
  std::vector<std::size_t> order(members.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return key_of(members[a]) < key_of(members[b]); });
  std::vector<bool> dropped;
  for (std::size_t run = 0; run < order.size();) {
    std::size_t next = run + 1;
    while (next < order.size() && key_of(members[order[next]]) == key_of(members[order[run]])) ++next;
    if (next - run > 1) {
      if (dropped.empty()) dropped.assign(members.size(), false);
      value_of(members[order[run]]) = std::move(value_of(members[order[next - 1]]));
      for (std::size_t k = run + 1; k < next; ++k) dropped[order[k]] = true;
    }
    run = next;
  }
  if (dropped.empty()) return;
  std::vector<Member, Alloc> kept;
  kept.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!dropped[i]) kept.push_back(std::move(members[i]));
  }
  members.swap(kept);
}

}  // namespace quorent::json::detail
