#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quorent::global_config {

// The top-level members of the configuration file that the record does not
// know, in file order, kept to be written back after the known keys so that a
// newer product's keys survive. Held as the compact text of one object rather
// than as a JSON value: a file may carry up to its size limit of them, which as
// a value costs tens of bytes per element for the whole run, and as text about
// what the file spent on them.
class UnknownMembers {
 public:
  UnknownMembers() = default;
  // `compact_object` is the reader's compact text of an object of unknown keys.
  explicit UnknownMembers(std::string compact_object);
  // The members of `object` that the record does not know.
  static UnknownMembers of(const nlohmann::ordered_json& object);

  bool empty() const;
  // The compact text of the object ("{}" when there are none).
  const std::string& text() const { return text_; }
  nlohmann::ordered_json value() const;

  friend bool operator==(const UnknownMembers&, const UnknownMembers&) = default;

 private:
  std::string text_ = "{}";
};

}  // namespace quorent::global_config
