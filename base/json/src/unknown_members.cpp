#include "json/unknown_members.h"

#include <algorithm>
#include <utility>

#include "repeated_keys.h"

namespace quorent::json {

UnknownMembers UnknownMembers::of(std::vector<Member> members, bool keys_unique) {
  if (!keys_unique) {
    detail::merge_repeated_keys(
        members, [](const Member& m) -> const std::string& { return m.key; },
        [](Member& m) -> nlohmann::ordered_json& { return m.value; });
    std::erase_if(members, [](const Member& m) { return m.value.is_discarded(); });
  }
  // Known keys out of the record's order leave places out of order; the stable
  // sort keeps text order within a place.
  const auto by_place = [](const Member& a, const Member& b) { return a.after < b.after; };
  if (!std::is_sorted(members.begin(), members.end(), by_place))
    std::stable_sort(members.begin(), members.end(), by_place);
  UnknownMembers result;
  if (!members.empty()) result.members_ = std::make_shared<const std::vector<Member>>(std::move(members));
  return result;
}

std::span<const UnknownMembers::Member> UnknownMembers::members() const {
  if (members_ == nullptr) return {};
  return *members_;
}

const nlohmann::ordered_json* UnknownMembers::find(std::string_view key) const {
  for (const Member& member : members()) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

bool operator==(const UnknownMembers& a, const UnknownMembers& b) {
  if (a.members_ == b.members_) return true;
  const auto left = a.members();
  const auto right = b.members();
  return std::equal(left.begin(), left.end(), right.begin(), right.end());
}

}  // namespace quorent::json
