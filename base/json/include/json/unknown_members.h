#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorent::json {

// The members of an object that its record does not know, kept so that a
// record read and written back loses nothing a newer writer put there. Each
// is written where it stood: after the known field that preceded it in the
// text (before every field when none did), members at the same place in text
// order.
class UnknownMembers {
 public:
  struct Member {
    // The record's fields written before it: the index of the known field
    // that preceded it plus one, 0 when none did.
    std::uint32_t after = 0;
    std::string key;
    nlohmann::ordered_json value;
    friend bool operator==(const Member&, const Member&) = default;
  };

  UnknownMembers() = default;
  // From members in text order. Unless `keys_unique`, a key given twice keeps
  // its first place and its last value, as the parse of any object does; a
  // member whose value is discarded (one the reader could not keep) is dropped.
  static UnknownMembers of(std::vector<Member> members, bool keys_unique = false);

  bool empty() const { return members_ == nullptr; }
  // Ordered by place, then text order.
  std::span<const Member> members() const;
  const nlohmann::ordered_json* find(std::string_view key) const;

  friend bool operator==(const UnknownMembers& a, const UnknownMembers& b);

 private:
  // Never changed once built, and shared: a record is copied for every reader
  // (an analytics event copies the configuration), the members it keeps only
  // for writing are not.
  std::shared_ptr<const std::vector<Member>> members_;
};

}  // namespace quorent::json
