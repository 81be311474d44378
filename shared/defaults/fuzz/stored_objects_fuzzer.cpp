// Reads arbitrary bytes as each stored object another process of the product writes
// (the active experiment with its messages and actions, the version properties, the
// global properties) on both reading roads, and checks that the roads agree and that
// every record read is written back to a text that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "defaults/experiment.h"
#include "defaults/properties.h"
#include "json/reader.h"
#include "json/record.h"

using namespace quorent;

namespace {

template <class T>
void check(std::string_view text, const tl::expected<nlohmann::ordered_json, json::JsonReadError>& value) {
  auto from_text = json::from_text<T>(text);
  if (!from_text) {
    if (from_text.error().line == 0) __builtin_trap();  // text-road errors carry a position
    return;
  }
  auto again = json::from_text<T>(json::to_compact_text(*from_text));
  if (!again || !(*again == *from_text)) __builtin_trap();
  if (value) {
    auto from_value = json::from_value<T>(*value);
    if (!from_value || !(*from_value == *from_text)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = json::parse_json_value(text);
  check<defaults::Configuration>(text, value);
  check<defaults::VersionProperties>(text, value);
  check<defaults::PropertyMap>(text, value);
  return 0;
}
