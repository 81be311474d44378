#include "analytics_event/analytics_event.h"

#include <array>
#include <cstdint>

#include "platform/random.h"

namespace quorent::analytics_event {

std::string new_uuid_v4() {
  // Straight from the system: a seeded engine per thread would allow only as many id
  // sequences as seeds, and a fork would repeat the parent's next ids.
  std::array<std::uint8_t, 16> bytes{};
  platform::random_bytes(bytes);
  // Keeps the low nibble and sets the high one to 4, the UUID version: 0xa7 becomes 0x47, which
  // prints as the '4' at text position 14.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  // Sets the top two bits to 10, the UUID variant, so the digit after the third dash is 8, 9, a or
  // b.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 hex digits plus 4 dashes
    // fill the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0f]);
  }
  return text;
}

AnalyticsEvent AnalyticsEvent::create(std::string kind) {
  AnalyticsEvent event;
  event.id = new_uuid_v4();
  event.kind = std::move(kind);
  return event;
}

namespace {

std::string json_text(std::string_view text) {
  // Quoted and escaped as a JSON string; invalid UTF-8 is replaced instead of making the dump
  // throw.
  return JsonMap(text).dump(-1, ' ', false, JsonMap::error_handler_t::replace);
}

std::string keys_only(const JsonMap& map) {
  std::string text = "{";
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it != map.begin()) text += ", ";
    text += json_text(it.key()) + ": <hidden>";
  }
  return text + "}";
}

}  // namespace

std::string debug_string(const AnalyticsEvent& event) {
  return fmt::format(
      "AnalyticsEvent {{ id: {}, flush_blocking: {}, kind: {}, properties: {}, obfuscated_properties: {}, "
      "context: {} }}",
      json_text(event.id), event.flush_blocking, json_text(event.kind),
      event.properties.dump(-1, ' ', false, JsonMap::error_handler_t::replace),
      keys_only(event.obfuscated_properties), keys_only(event.context));
}

}  // namespace quorent::analytics_event
