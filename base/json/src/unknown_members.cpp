/*
 * Keeps object members a record did not recognise as compact JSON text, grouped by an after value
 * marking where among the known members they stood, so write() can put them back there. Builder
 * gathers keys and compacted values in one CompactObject with a parallel list of after values;
 * take() merges repeated keys, drops empty values, orders by after and joins each group into one
 * comma-separated string. The finished vector is shared read-only, so copies share it and equality
 * compares pointers first.
 */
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
  // Allocated on first use, so a builder that never sees an unknown member holds only a null
  // pointer.
  if (gathered_ == nullptr) gathered_ = std::make_unique<Gathered>();
  detail::CompactObject& object = gathered_->object;
  object.add_key(key);
  gathered_->after.push_back(after);
  auto read = detail::append_compact(value, object.text);
  // On a failed read the text is cut back to the offset the last bound records and the member is
  // still closed, leaving the empty value that take() drops.
  if (!read) object.text.resize(object.bounds.back().first);
  object.end_value();
  return read;
}

void UnknownMembers::Builder::reserve(std::size_t members) {
  if (gathered_ == nullptr) gathered_ = std::make_unique<Gathered>();
  gathered_->object.bounds.reserve(members);
  gathered_->after.reserve(members);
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
  // Moved out and reset first, so the builder is empty after take().
  const Gathered gathered = std::move(*gathered_);
  gathered_.reset();
  const detail::CompactObject& object = gathered.object;
  const std::size_t count = object.size();
  const auto repeats = detail::repeated_key_places(count, [&](std::size_t i) { return object.key(i); });
  // An empty repeats means no key was repeated, so every member keeps its own value.
  const auto value_of = [&](std::size_t i) { return repeats.empty() ? i : repeats[i]; };
  // Keys a, b, a with values 1, 2, 3 keep a in its first place with value 3 and b with 2; the
  // second a is dropped.
  const auto kept = [&](std::size_t i) { return value_of(i) != count && !object.value(value_of(i)).empty(); };
  // Known keys out of the record's order leave places out of order; the stable
  // sort keeps text order within a place. Members in order, the usual case, are
  // taken as they stand, without a list of them.
  std::vector<std::size_t> order;
  if (!std::is_sorted(gathered.after.begin(), gathered.after.end())) {
    order.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (kept(i)) order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return gathered.after[a] < gathered.after[b]; });
  }
  // An empty order means the after values were already sorted, and members are then walked in text
  // order with kept() skipping dropped ones.
  const bool ordered = order.empty();
  const std::size_t end = ordered ? count : order.size();
  const auto member_at = [&](std::size_t k) { return ordered ? k : order[k]; };
  std::vector<Place> places;
  for (std::size_t start = 0; start < end;) {
    const std::uint32_t after = gathered.after[member_at(start)];
    std::size_t stop = start;
    std::size_t bytes = 0;
    for (; stop < end && gathered.after[member_at(stop)] == after; ++stop) {
      const std::size_t i = member_at(stop);
      if (kept(i)) bytes += object.key(i).size() + object.value(value_of(i)).size() + 2;
    }
    Place place{after, {}};
    // Sized once: the text is kept for the whole run.
    place.members.reserve(bytes);
    for (std::size_t k = start; k < stop; ++k) {
      const std::size_t i = member_at(k);
      if (!kept(i)) continue;
      if (!place.members.empty()) place.members += ',';
      object.append_member(place.members, i, value_of(i));
    }
    // A place whose members were all dropped adds nothing.
    if (!place.members.empty()) places.push_back(std::move(place));
    start = stop;
  }
  // With nothing kept, places_ stays null, as for a builder never used.
  if (places.empty()) return result;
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
  // Re-parses the stored text on every call, in place order.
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
  // Parses every member and returns the first match; take() has already merged repeated keys.
  for (Member& member : members()) {
    if (member.key == key) return std::move(member.value);
  }
  return std::nullopt;
}

void UnknownMembers::write(JsonWriter& writer, std::uint32_t after) const {
  if (places_ == nullptr) return;
  for (const Place& place : *places_) {
    // Only members gathered for this after value are written, in their stored order.
    if (place.after == after) detail::write_compact_members(place.members, writer);
  }
}

bool operator==(const UnknownMembers& a, const UnknownMembers& b) {
  // The same pointer, both null included, is equal; otherwise the vectors compare by content.
  if (a.places_ == b.places_) return true;
  if (a.places_ == nullptr || b.places_ == nullptr) return false;
  return *a.places_ == *b.places_;
}

}  // namespace quorent::json
