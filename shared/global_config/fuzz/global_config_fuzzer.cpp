// Reads arbitrary bytes as the configuration file on both roads and checks
// that they agree and that every record read is written back to a text that
// reads as the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "global_config/global_config.h"
#include "json/reader.h"

using namespace quorent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto from_text = global_config::global_config_from_str(text);
  if (!from_text) {
    if (from_text.error().line == 0) __builtin_trap();
    return 0;
  }
  auto written = global_config::global_config_to_pretty_json(*from_text);
  if (!written) __builtin_trap();
  auto again = global_config::global_config_from_str(*written);
  if (!again || *again != *from_text) __builtin_trap();

  // A text the record reader accepts reads the same through a parsed value,
  // unless the parse alone refuses it (nesting beyond its limit).
  if (auto value = json::parse_json_value(text)) {
    auto from_value = global_config::global_config_from_value(*value);
    if (!from_value) __builtin_trap();
    from_value->creation_time = from_text->creation_time;
    if (*from_value != *from_text) __builtin_trap();
  }
  return 0;
}
