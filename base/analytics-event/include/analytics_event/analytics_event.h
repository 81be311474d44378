#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quorent::analytics_event {

// Insertion-ordered: a second insertion under a key replaces the value in place.
using JsonMap = nlohmann::ordered_json;

struct AnalyticsEvent {
  // Lower-case hyphenated version-4 UUID text, fixed at creation.
  std::string id;
  bool flush_blocking = false;
  std::string kind;
  JsonMap properties = JsonMap::object();
  JsonMap obfuscated_properties = JsonMap::object();
  // Handed to the property providers of the send path; never sent.
  JsonMap context = JsonMap::object();

  // A fresh id, the kind, not flush-blocking, three empty maps.
  static AnalyticsEvent create(std::string kind);
};

// A new random version-4 UUID in hyphenated lower-case text.
std::string new_uuid_v4();

// Hands the event to the analytics sender. Never fails towards the caller; an event
// published while nobody listens is dropped. A flush-blocking event waits until the
// send queue has handled it.
void publish_event(AnalyticsEvent event);

}  // namespace quorent::analytics_event
