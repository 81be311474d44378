#include "json/unknown_members.h"

#include <algorithm>
#include <utility>

#include "compact_text.h"
#include "json/reader.h"
#include "json/writer.h"
#include "repeated_keys.h"

namespace quorent::json {

// A member whose value is empty text was refused by the value reader.
struct UnknownMembers::Builder::Gathered {
  detail::CompactObject object;
  std::vector<std::uint32_t> after;
};

UnknownMembers::Builder::Builder() = default;
UnknownMembers::Builder::~Builder() = default;
UnknownMembers::Builder::Builder(Builder&&) noexcept = default;
UnknownMembers::Builder& UnknownMembers::Builder::operator=(Builder&&) noexcept = default;

Result<void> UnknownMembers::Builder::add(std::uint32_t after, std::string_view key, TextReader& value) {
  if (gathered_ == nullptr) gathered_ = std::make_unique<Gathered>();
  detail::CompactObject& object = gathered_->object;
  object.add_key(key);
  gathered_->after.push_back(after);
  auto read = detail::append_compact(value, object.text);
  if (!read) object.text.resize(object.bounds.back().first);
  object.end_value();
  return read;
}

void UnknownMembers::Builder::add(std::uint32_t after, std::string_view key, const nlohmann::ordered_json& value) {
  if (gathered_ == nullptr) gathered_ = std::make_unique<Gathered>();
  gathered_->object.add_key(key);
  gathered_->after.push_back(after);
  gathered_->object.text += to_compact_json(value);
  gathered_->object.end_value();
}

UnknownMembers UnknownMembers::Builder::take() {
  UnknownMembers result;
  if (gathered_ == nullptr) return result;
  const Gathered gathered = std::move(*gathered_);
  gathered_.reset();
  const detail::CompactObject& object = gathered.object;
  const std::size_t count = object.size();
  const auto repeats = detail::repeated_key_places(count, [&](std::size_t i) { return object.key(i); });
  // Each kept member with the member its value comes from.
  std::vector<std::pair<std::size_t, std::size_t>> kept;
  kept.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t value = repeats.empty() ? i : repeats[i];
    if (value != count && !object.value(value).empty()) kept.emplace_back(i, value);
  }
  if (kept.empty()) return result;
  // Known keys out of the record's order leave places out of order; the stable
  // sort keeps text order within a place.
  std::stable_sort(kept.begin(), kept.end(),
                   [&](const auto& a, const auto& b) { return gathered.after[a.first] < gathered.after[b.first]; });
  std::vector<Place> places;
  for (std::size_t start = 0; start < kept.size();) {
    const std::uint32_t after = gathered.after[kept[start].first];
    std::size_t end = start;
    std::size_t bytes = 0;
    for (; end < kept.size() && gathered.after[kept[end].first] == after; ++end) {
      bytes += object.key(kept[end].first).size() + object.value(kept[end].second).size() + 2;
    }
    Place place{after, {}};
    // Sized once: the text is kept for the whole run.
    place.members.reserve(bytes);
    for (std::size_t k = start; k < end; ++k) {
      if (k != start) place.members += ',';
      object.append_member(place.members, kept[k].first, kept[k].second);
    }
    places.push_back(std::move(place));
    start = end;
  }
  result.places_ = std::make_shared<const std::vector<Place>>(std::move(places));
  return result;
}

UnknownMembers UnknownMembers::of(const std::vector<Member>& members) {
  Builder builder;
  for (const Member& member : members) builder.add(member.after, member.key, member.value);
  return builder.take();
}

std::vector<UnknownMembers::Member> UnknownMembers::members() const {
  std::vector<Member> members;
  if (places_ == nullptr) return members;
  for (const Place& place : *places_) {
    (void)detail::for_each_compact_member(place.members, [&](std::string_view key, TextReader& reader) -> Result<void> {
      auto value = reader.parse_value();
      if (!value) return tl::unexpected(value.error());
      members.push_back({place.after, std::string(key), std::move(*value)});
      return {};
    });
  }
  return members;
}

std::optional<nlohmann::ordered_json> UnknownMembers::find(std::string_view key) const {
  for (Member& member : members()) {
    if (member.key == key) return std::move(member.value);
  }
  return std::nullopt;
}

void UnknownMembers::write(JsonWriter& writer, std::uint32_t after) const {
  if (places_ == nullptr) return;
  for (const Place& place : *places_) {
    if (place.after == after) detail::write_compact_members(place.members, writer);
  }
}

bool operator==(const UnknownMembers& a, const UnknownMembers& b) {
  if (a.places_ == b.places_) return true;
  if (a.places_ == nullptr || b.places_ == nullptr) return false;
  return *a.places_ == *b.places_;
}

}  // namespace quorent::json
