/*
 * Renders the calling thread's stack as numbered lines: capture_backtrace takes up to 128
 * addresses, asks backtrace_symbols for their text, and passes each through describe_frame, which
 * demangles the symbol and puts the module on a continuation line. Without symbol text, frames
 * print as raw addresses.
 */
#include "backtrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace quorent::panic_handling {
namespace {

// glibc's form is "module(symbol+offset) [address]"; the symbol is demangled when
// it can be.
std::string describe_frame(std::string_view raw) {
  const std::size_t open = raw.find('(');
  const std::size_t plus = raw.find('+', open == std::string_view::npos ? 0 : open);
  const std::size_t close = raw.find(')', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) return std::string(raw);
  // A '+' after ')' is not an offset, so the symbol then ends at ')'; "app() [0x4]" gives an empty
  // symbol and stays raw.
  const std::size_t symbol_end = plus != std::string_view::npos && plus < close ? plus : close;
  const std::string symbol(raw.substr(open + 1, symbol_end - open - 1));
  const std::string_view module = raw.substr(0, open);
  if (symbol.empty()) return std::string(raw);
  int status = 0;
  char* demangled = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
  // Any nonzero status keeps the mangled text as the name.
  std::string name = status == 0 && demangled != nullptr ? demangled : symbol;
  std::free(demangled);
  return fmt::format("{}\n             at {}", name, module);
}

}  // namespace

std::string capture_backtrace() {
  void* frames[128];
  const int count = ::backtrace(frames, 128);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string text = "stack backtrace:";
  for (int i = 0; i < count; ++i) {
    text += fmt::format("\n{:>4}: {}", i, symbols != nullptr ? describe_frame(symbols[i]) : fmt::format("{}", frames[i]));
  }
  std::free(symbols);
  return text;
}

}  // namespace quorent::panic_handling
