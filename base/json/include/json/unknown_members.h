#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/error.h"

namespace quorent::json {

class JsonWriter;
class TextReader;

// The members of an object that its record does not know, kept so that a
// record read and written back loses nothing a newer writer put there. Each
// is written where it stood: after the known field that preceded it in the
// text (before every field when none did), members at the same place in text
// order; a key given twice keeps its first place and its last value, as the
// parse of any object does.
//
// Held as compact text, one text per place, the text to_compact_json writes of
// the parsed values but with each number as the file wrote it (a double would
// round or reshape it): a file may carry up to its size limit of unknown members,
// which as JSON values cost tens of bytes per element, and as text about what
// the file spent on them. Never changed once built, and shared: a record is
// copied for every reader (an analytics event copies the configuration), the
// members it keeps only for writing are not.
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

  // Gathers the members as a record's reader meets them, in text order.
  class Builder {
   public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    // Reads the member's value at the reader's next byte, with parse_value's
    // errors and depth levels. A value that read refuses is the member's last
    // value still, and drops it.
    Result<void> add(std::uint32_t after, std::string_view key, TextReader& value);
    // A parsed value's numbers are doubles already, kept in the writer's form.
    void add(std::uint32_t after, std::string_view key, const nlohmann::ordered_json& value);
    // Room for `members` more at once, for a reader that knows how many may come.
    void reserve(std::size_t members);
    bool empty() const { return gathered_ == nullptr; }
    UnknownMembers take();

   private:
    struct Gathered;
    std::unique_ptr<Gathered> gathered_;
  };

  UnknownMembers() = default;
  // From members in text order.
  static UnknownMembers of(const std::vector<Member>& members);

  bool empty() const { return places_ == nullptr; }
  // Each member read back from its text, ordered by place, then text order.
  std::vector<Member> members() const;
  std::optional<nlohmann::ordered_json> find(std::string_view key) const;
  // Writes the members that stood at `after` into the writer's open object.
  void write(JsonWriter& writer, std::uint32_t after) const;

  friend bool operator==(const UnknownMembers& a, const UnknownMembers& b);
  // Whether the two share one text rather than hold copies.
  friend bool shares_text(const UnknownMembers& a, const UnknownMembers& b) {
    return a.places_ != nullptr && a.places_ == b.places_;
  }

 private:
  // The members of one place, as `"key":value` texts joined by commas.
  struct Place {
    std::uint32_t after = 0;
    std::string members;
    friend bool operator==(const Place&, const Place&) = default;
  };
  // In order of place; none empty.
  std::shared_ptr<const std::vector<Place>> places_;
};

}  // namespace quorent::json
