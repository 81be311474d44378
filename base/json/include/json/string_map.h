#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/string_list.h"

namespace quorent::json {

// A map from texts to small values, its keys held as one list in byte order with
// the values beside them: a file may hold a hundred thousand short keys, which as a
// tree of string objects would cost eight times the file's bytes, and held this way
// about what the file spent on them. Iterates in key order, as a std::map of the
// same entries does, each entry a pair of a view of its key and its value; equal
// when the entries are. Built whole by its Builder, never changed after.
template <class T>
class StringMap {
 public:
  using key_type = std::string;
  using mapped_type = T;
  using value_type = std::pair<std::string_view, T>;
  using const_iterator = IndexIterator<StringMap, value_type>;
  using iterator = const_iterator;

  // Takes entries in any order; a key given again replaces its value.
  class Builder {
   public:
    void reserve(std::size_t count) {
      keys_.reserve(count);
      values_.reserve(count);
    }
    // Throws std::length_error past 2^32 - 1 entries or 4 GiB of keys, as a vector
    // or a string past its own maximum does.
    void insert_or_assign(std::string_view key, T value) {
      if (keys_.size() == std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("StringMap: more than 2^32 - 1 entries");
      }
      keys_.push_back(key);
      values_.push_back(std::move(value));
    }
    StringMap take() {
      StringMap map;
      // A file this program wrote holds its keys in order, one each: taken as they are.
      bool ordered = true;
      for (std::size_t i = 1; i < keys_.size() && ordered; ++i) ordered = keys_[i - 1] < keys_[i];
      if (ordered) {
        map.keys_ = std::move(keys_);
        map.values_ = std::move(values_);
        map.keys_.shrink_to_fit();
        map.values_.shrink_to_fit();
        *this = Builder();
        return map;
      }
      // Sorted by key, then by arrival: the last of each run of one key is its value.
      std::vector<std::uint32_t> order(keys_.size());
      std::iota(order.begin(), order.end(), std::uint32_t{0});
      std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const int compared = keys_[a].compare(keys_[b]);
        return compared < 0 || (compared == 0 && a < b);
      });
      std::size_t distinct = 0;
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (i + 1 == order.size() || keys_[order[i]] != keys_[order[i + 1]]) ++distinct;
      }
      map.keys_.reserve(distinct);
      map.values_.reserve(distinct);
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (i + 1 != order.size() && keys_[order[i]] == keys_[order[i + 1]]) continue;
        map.keys_.push_back(keys_[order[i]]);
        map.values_.push_back(std::move(values_[order[i]]));
      }
      map.keys_.shrink_to_fit();
      *this = Builder();
      return map;
    }

   private:
    StringList keys_;
    std::vector<T> values_;
  };

  StringMap() = default;
  StringMap(std::initializer_list<std::pair<std::string_view, T>> entries) {
    Builder builder;
    builder.reserve(entries.size());
    for (const auto& [key, value] : entries) builder.insert_or_assign(key, value);
    *this = builder.take();
  }

  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  value_type element(std::size_t index) const { return {keys_[index], values_[index]}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  friend bool operator==(const StringMap&, const StringMap&) = default;

 private:
  StringList keys_;
  std::vector<T> values_;
};

}  // namespace quorent::json
