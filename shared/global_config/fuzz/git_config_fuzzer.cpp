// Feeds arbitrary bytes to the git-configuration reader: files in the user's home
// and the system's folders that anyone may have written. The reader must decide
// every input, give only UTF-8 names and values, and read a text the same with or
// without a leading byte-order mark.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "global_config/git_identity.h"

using namespace quorent::global_config;

namespace {

bool utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = parse_ini(text);
  if (document) {
    for (const auto& section : document->sections) {
      if (section.name && !utf8(*section.name)) __builtin_trap();
      for (const auto& [key, value] : section.pairs) {
        if (!utf8(key) || !utf8(value)) __builtin_trap();
      }
    }
  }
  if (!text.starts_with("\xEF\xBB\xBF")) {
    auto with_mark = parse_ini("\xEF\xBB\xBF" + std::string(text));
    if (with_mark.has_value() != document.has_value()) __builtin_trap();
    if (document && !(*with_mark == *document)) __builtin_trap();
  }
  return 0;
}
