// Reads arbitrary bytes as the configuration file on every road: the text
// reader, the parsed value's reader, and the file's read that the loader and
// the watcher run. The file's read must give what the whole parse gives (the
// same record, or the same error at the same position), and every record read
// is written back to a text that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>
#include <utility>
#include <variant>

#include "global_config/config_file.h"
#include "global_config/global_config.h"
#include "json/reader.h"

using namespace quorent;
using global_config::GlobalConfig;

namespace {

// Whether the text gives creation_time; a record read without it takes the
// clock's time, which differs between two reads.
bool gives_creation_time(const nlohmann::ordered_json& value) {
  if (value.is_object()) return value.contains("creation_time");
  return value.is_array() && value.size() > 4;
}

// The written text as a value: the same for two records that hold the same,
// the numbers of their unknown members compared as the doubles they read as.
nlohmann::ordered_json written_value(const GlobalConfig& config) {
  auto written = global_config::global_config_to_pretty_json(config);
  if (!written) __builtin_trap();
  auto value = json::parse_json_value(*written);
  if (!value) __builtin_trap();
  return std::move(*value);
}

// The numbers of a valid JSON text as written.
std::set<std::string_view> number_texts(std::string_view json) {
  std::set<std::string_view> numbers;
  for (std::size_t i = 0; i < json.size();) {
    const char c = json[i];
    if (c == '"') {
      for (++i; json[i] != '"'; ++i) {
        if (json[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t end = json.find_first_not_of("0123456789+-.eE", i);
      numbers.insert(json.substr(i, end - i));
      i = end;
    } else {
      ++i;
    }
  }
  return numbers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto from_text = global_config::global_config_from_str(text);
  if (from_text) {
    auto written = global_config::global_config_to_pretty_json(*from_text);
    if (!written) __builtin_trap();
    auto again = global_config::global_config_from_str(*written);
    if (!again || *again != *from_text) __builtin_trap();
  } else if (from_text.error().line == 0) {
    __builtin_trap();
  }

  // The whole parse, and the file's read, which builds only what the record holds.
  const auto value = json::parse_json_value(text);
  const json::Result<GlobalConfig> whole =
      value ? global_config::global_config_from_value(*value) : json::Result<GlobalConfig>(tl::unexpected(value.error()));
  auto file = global_config::config_from_text(text);
  if (file.has_value() != whole.has_value()) __builtin_trap();
  if (!file) {
    const auto* serialization = std::get_if<global_config::GlobalConfigError::Serialization>(&file.error().value());
    if (serialization == nullptr || serialization->error != whole.error()) __builtin_trap();
    // A text the record reader accepts is refused by the parse only for its nesting.
    if (from_text && value) __builtin_trap();
    return 0;
  }
  GlobalConfig parsed = *whole;
  if (!gives_creation_time(*value)) parsed.creation_time = file->creation_time;
  if (written_value(*file) != written_value(parsed)) __builtin_trap();

  // Written back, the file's record reads as itself, its unknown numbers' text
  // included, and as the text reader's record where that reader takes the text.
  auto written = global_config::global_config_to_pretty_json(*file);
  if (!written) __builtin_trap();
  auto again = global_config::config_from_text(*written);
  if (!again || *again != *file) __builtin_trap();
  // Known keys hold integers, whose one form the text had; every other number is
  // an unknown member's, written as the text wrote it.
  const auto read = number_texts(text);
  for (std::string_view number : number_texts(*written)) {
    if (!read.contains(number)) __builtin_trap();
  }
  if (from_text) {
    if (!gives_creation_time(*value)) from_text->creation_time = file->creation_time;
    if (*from_text != *file) __builtin_trap();
  }
  return 0;
}
