#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorent::quorent_http_api::detail {

// PEM text of the public roots frozen into the program when it was configured.
extern const std::string_view kBuiltinRootsPem[];
// The same roots in DER form, decoded by the compiler: read-only data of the
// program, which costs no private memory.
extern const std::span<const std::uint8_t> kBuiltinRootsDer[];
extern const std::size_t kBuiltinRootCount;

// The compile-time decoding of one PEM certificate. A literal that is not one
// certificate in standard base64 stops the build.
consteval std::string_view pem_body(std::string_view pem) {
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view end = "-----END CERTIFICATE-----";
  const std::size_t start = pem.find(begin);
  if (start == std::string_view::npos) throw "no certificate section";
  pem.remove_prefix(start + begin.size());
  const std::size_t stop = pem.find(end);
  if (stop == std::string_view::npos) throw "certificate section without its end";
  return pem.substr(0, stop);
}

// The value of one standard base64 symbol, -1 for any other byte; shared with the
// run-time PEM reader so that both decodings agree.
constexpr int base64_symbol(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

consteval bool pem_space(char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; }

consteval std::size_t der_size(std::string_view pem) {
  std::size_t symbols = 0;
  for (char c : pem_body(pem)) {
    if (c == '=') break;
    if (!pem_space(c)) ++symbols;
  }
  return symbols * 6 / 8;
}

template <std::size_t N>
consteval std::array<std::uint8_t, N> der_from_pem(std::string_view pem) {
  std::array<std::uint8_t, N> der{};
  std::uint32_t bits = 0;
  int held = 0;
  std::size_t written = 0;
  for (char c : pem_body(pem)) {
    if (c == '=') break;
    if (pem_space(c)) continue;
    const int value = base64_symbol(c);
    if (value < 0) throw "invalid base64";
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      if (written == N) throw "more bytes than counted";
      der[written++] = static_cast<std::uint8_t>(bits >> held);
    }
    bits &= (1u << held) - 1;
  }
  if (written != N || bits != 0) throw "truncated base64";
  return der;
}

}  // namespace quorent::quorent_http_api::detail
