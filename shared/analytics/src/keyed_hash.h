/*
 * Header-only SipHash over a byte string, with the compression and finalization round counts as
 * template parameters so one routine serves several variants. The two key halves seed four state
 * words. The input is consumed as little-endian 64-bit words, and the last, partial word carries
 * the input length in its top byte. After the finalization rounds, the four words are XORed into
 * the 64-bit result. SipKey::random is declared here to supply a key per table.
 */
#pragma once

// SipHash keyed by a random key per table: which order a table's walk yields is
// then neither predictable nor the same from one table to the next.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quorent::analytics::detail {

struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;

  static SipKey random();
};

template <int CompressionRounds, int FinalizationRounds>
std::uint64_t siphash(SipKey key, std::string_view bytes) {
  std::uint64_t v0 = key.k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = key.k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = key.k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = key.k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  };
  auto compress = [&](std::uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < CompressionRounds; ++i) round();
    v0 ^= m;
  };
  auto little_endian = [](const char* p, std::size_t n) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
    return m;
  };

  // Rounds the length down to a multiple of 8. For example, 15 bytes gives whole = 8: one full
  // word and 7 tail bytes.
  std::size_t whole = bytes.size() & ~std::size_t{7};
  for (std::size_t at = 0; at < whole; at += 8) compress(little_endian(bytes.data() + at, 8));
  // The tail holds 0 to 7 bytes, so the length byte in bits 56..63 never overlaps it, and only the
  // low 8 bits of the length survive the shift. For 15 bytes the last word is (15 << 56) | the
  // seven tail bytes; an empty input compresses just 0.
  compress((std::uint64_t(bytes.size()) << 56) | little_endian(bytes.data() + whole, bytes.size() - whole));
  v2 ^= 0xff;
  for (int i = 0; i < FinalizationRounds; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace quorent::analytics::detail
