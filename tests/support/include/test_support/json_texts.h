#pragma once

// JSON texts that cost a reader most, made to a size or a depth: the suites that
// measure what deep or large values cost build them the same way, so that their
// figures describe the same texts.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorent::test_support {

// The opening of objects nested `levels` deep, each the one member "x" of the one
// around it.
inline std::string object_openings(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += "{\"x\":";
  return text;
}

// `inner` as the one member "x" of objects nested `levels` deep.
inline std::string nested_objects(std::size_t levels, std::string_view inner) {
  std::string text = object_openings(levels);
  text += inner;
  text.append(levels, '}');
  return text;
}

// `head`, then as many `element`s (comma-separated) as fit `limit` bytes with `tail`.
inline std::string filled(std::string_view head, std::string_view element, std::string_view tail,
                          std::size_t limit) {
  std::string text(head);
  const std::size_t room = limit - head.size() - tail.size();
  for (std::size_t i = 0; (i + 1) * (element.size() + 1) <= room + 1; ++i) {
    if (i != 0) text += ',';
    text += element;
  }
  text += tail;
  return text;
}

// `head`, then a string of `piece` repeated as far as `limit` bytes allow with
// `last` and `tail` after it.
inline std::string one_string(std::string_view head, std::string_view piece, std::string_view last,
                              std::string_view tail, std::size_t limit) {
  std::string text(head);
  text += '"';
  while (text.size() + piece.size() + last.size() + 1 + tail.size() <= limit) text += piece;
  text += last;
  text += '"';
  text += tail;
  return text;
}

}  // namespace quorent::test_support
