/*
 * Packs strings back to back in one character buffer with a 32-bit end offset for each; push_back
 * keeps both in step even when appending throws.
 */
#include "json/string_list.h"

#include <limits>
#include <stdexcept>

namespace quorent::json {

StringList::StringList(std::initializer_list<std::string_view> texts) {
  ends_.reserve(texts.size());
  for (std::string_view text : texts) push_back(text);
}

void StringList::push_back(std::string_view text) {
  // Written as a subtraction so the check cannot itself overflow.
  if (text.size() > std::numeric_limits<std::uint32_t>::max() - chars_.size()) {
    throw std::length_error("StringList: more than 4 GiB of text");
  }
  ends_.push_back(static_cast<std::uint32_t>(chars_.size() + text.size()));
  try {
    chars_.append(text);
  } catch (...) {
    ends_.pop_back();
    throw;
  }
}

void StringList::shrink_to_fit() {
  chars_.shrink_to_fit();
  ends_.shrink_to_fit();
}

}  // namespace quorent::json
