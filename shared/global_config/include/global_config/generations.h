#pragma once

// The rollout generation a new installation is assigned: a uniform draw over
// 0..99 picks a row of the embedded generations table by its percentage.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace quorent::global_config {

struct Generation {
  std::uint64_t generation = 0;
  std::uint64_t percentage = 0;
  std::optional<bool> is_default;
  friend bool operator==(const Generation&, const Generation&) = default;
};

extern const std::string_view GENERATIONS_TOML;

// A uniformly random 64-bit value.
using RandomSource = std::function<std::uint64_t()>;

// The thread's generator, seeded from the operating system.
std::uint64_t os_seeded_random();

tl::expected<std::vector<Generation>, std::string> parse_generations_text(std::string_view text);

// A draw in 0..99 without bias: v·100 over 128 bits, rejecting v whose low half
// is at least 100·2^57, keeping the high half.
std::uint64_t draw_percent(const RandomSource& random);

// The row whose running-sum range (both bounds inclusive) holds `draw`, unless
// its generation is 0; else the first default row; else nothing.
std::optional<std::uint64_t> pick_generation(const std::vector<Generation>& rows, std::uint64_t draw);

// The generation of a new configuration under the table `table` (parsed anew at
// every call), 0 when no row applies (logged). A broken table is a fatal stop
// "parsing generations: ...".
std::uint64_t init_new_generation(const RandomSource& random = os_seeded_random,
                                  std::string_view table = GENERATIONS_TOML);

}  // namespace quorent::global_config
