#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace quorent::json {

// Iterates a list whose elements are made on reading (a view, a pair of views, a
// small record made from its parts) rather than stored as objects: each step reads
// the list's `element(i)`.
template <class List, class Value>
class IndexIterator {
 public:
  using value_type = Value;
  using reference = Value;
  using difference_type = std::ptrdiff_t;
  using iterator_category = std::input_iterator_tag;
  using iterator_concept = std::forward_iterator_tag;

  IndexIterator() = default;
  IndexIterator(const List* list, std::size_t index) : list_(list), index_(index) {}

  Value operator*() const { return list_->element(index_); }
  IndexIterator& operator++() {
    ++index_;
    return *this;
  }
  IndexIterator operator++(int) {
    IndexIterator before = *this;
    ++index_;
    return before;
  }
  friend bool operator==(const IndexIterator&, const IndexIterator&) = default;

 private:
  const List* list_ = nullptr;
  std::size_t index_ = 0;
};

// A list of texts in one buffer, with the end of each: a file may hold a list of
// hundreds of thousands of short texts, which as one string object each would cost
// ten times the file's bytes, and held this way about what the file spent on them.
// Reads as a vector of texts does (size, index, iteration, equality in element
// order), each element a view into the list; it grows only at its end.
class StringList {
 public:
  // What an element is given and read as; iteration yields views.
  using value_type = std::string;
  using const_iterator = IndexIterator<StringList, std::string_view>;
  using iterator = const_iterator;

  StringList() = default;
  StringList(std::initializer_list<std::string_view> texts);

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view element(std::size_t index) const {
    const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(chars_).substr(begin, ends_[index] - begin);
  }
  std::string_view operator[](std::size_t index) const { return element(index); }
  std::string_view front() const { return element(0); }
  std::string_view back() const { return element(size() - 1); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  // Throws std::length_error past 4 GiB of text, as a string past its own maximum does.
  void push_back(std::string_view text);
  // Room for `count` elements; their texts grow the buffer as they come.
  void reserve(std::size_t count) { ends_.reserve(count); }
  // Gives back the room that growing left unused, for a list that is complete.
  void shrink_to_fit();

  friend bool operator==(const StringList&, const StringList&) = default;

 private:
  std::string chars_;
  std::vector<std::uint32_t> ends_;
};

}  // namespace quorent::json
