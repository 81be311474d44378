/*
 * Stores file exclusion masks flat: the four texts of each mask sit in one vector. The few masks
 * with unknown members are kept aside as (index, members) pairs sorted by index. element rebuilds
 * a mask from its texts and finds its members by binary search.
 */
#include "global_config/config_members.h"

#include <algorithm>

namespace quorent::global_config {

FileExclusionMasks::FileExclusionMasks(std::initializer_list<FileExclusionMask> masks) {
  reserve(masks.size());
  for (const FileExclusionMask& mask : masks) push_back(mask);
}

FileExclusionMask FileExclusionMasks::element(std::size_t index) const {
  // Four texts per mask: mask 2 starts at texts_[8].
  const std::size_t first = index * kTexts;
  FileExclusionMask mask{std::string(texts_[first]), std::string(texts_[first + 1]), std::string(texts_[first + 2]),
                         std::string(texts_[first + 3]), {}};
  // Few masks carry unknown members, if any: found by halving.
  auto found = std::lower_bound(unknown_.begin(), unknown_.end(), index,
                                [](const auto& entry, std::size_t wanted) { return entry.first < wanted; });
  if (found != unknown_.end() && found->first == index) mask.unknown_members = found->second;
  return mask;
}

void FileExclusionMasks::push_back(const FileExclusionMask& mask) {
  // Pairs are appended in push order, which keeps unknown_ sorted by index for the lower_bound in
  // element.
  if (!mask.unknown_members.empty()) unknown_.emplace_back(size(), mask.unknown_members);
  for (const std::string* text : {&mask.raw_input, &mask.raw_extension, &mask.lower_case_extension, &mask.glob_string}) {
    texts_.push_back(*text);
  }
}

void FileExclusionMasks::reserve(std::size_t count) { texts_.reserve(count * kTexts); }

void FileExclusionMasks::shrink_to_fit() {
  texts_.shrink_to_fit();
  unknown_.shrink_to_fit();
}

}  // namespace quorent::global_config
