/*
 * Chooses a generation for a new installation by drawing a percent from 0 to 99 and locating it in
 * the cumulative percentages of the built-in generations table, with an is_default row as
 * fallback. draw_percent turns a RandomSource into the percent, and pick_generation maps it onto
 * the rows parsed by parse_generations_text. init_new_generation ties these together and logs and
 * returns 0 when nothing is picked.
 */
#include "global_config/generations.h"

#include <random>
#include <utility>

#include "application/fatal_stop.h"
#include "log/log.h"
#include "toml_rows.h"

namespace quorent::global_config {

// With one row at 100 percent, every draw falls in [0, 100] and picks 62.
const std::string_view GENERATIONS_TOML = R"(generations = [
    { generation = 62, percentage = 100 },
]

# generation section should sum to 100 or contain a default group
# default group is defined with is_default = true  { generation = 3, percentage = 33, is_default = true }


[lints]
workspace = true
)";

namespace {

constexpr std::string_view kTarget = "global_config::generations";

tl::expected<Generation, std::string> read_row(const toml::node& node) {
  const toml::table* row = node.as_table();
  if (row == nullptr) return tl::unexpected(toml_rows::invalid_type(node, "struct Generation"));
  Generation out;
  auto generation = toml_rows::required_u64(*row, "generation");
  if (!generation) return tl::unexpected(generation.error());
  out.generation = *generation;
  auto percentage = toml_rows::required_u64(*row, "percentage");
  if (!percentage) return tl::unexpected(percentage.error());
  out.percentage = *percentage;
  if (const toml::node* is_default = row->get("is_default")) {
    auto flag = is_default->value_exact<bool>();
    if (!flag) return tl::unexpected(toml_rows::invalid_type(*is_default, "a boolean"));
    out.is_default = *flag;
  }
  return out;
}

}  // namespace

std::uint64_t os_seeded_random() {
  // Each thread gets one generator, seeded on first use from four random_device values.
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return generator();
}

tl::expected<std::vector<Generation>, std::string> parse_generations_text(std::string_view text) {
  auto root = toml_rows::parse_document(text);
  if (!root) return tl::unexpected(root.error());
  auto rows = toml_rows::root_array(*root, "generations");
  if (!rows) return tl::unexpected(rows.error());
  std::vector<Generation> table;
  for (const toml::node& node : **rows) {
    auto row = read_row(node);
    if (!row) return tl::unexpected(row.error());
    table.push_back(*row);
  }
  return table;
}

std::uint64_t draw_percent(const RandomSource& random) {
  for (;;) {
    // The high 64 bits of r times 100 are floor(r·100 / 2^64), which runs from 0 to 99. Rejecting
    // low halves at or above 25·2^59 = 100·2^57 leaves exactly 2^57 accepted inputs for each
    // percent, so the draw is unbiased; about 7 in 32 tries are retried.
    const unsigned __int128 product = static_cast<unsigned __int128>(random()) * 100u;
    const auto low = static_cast<std::uint64_t>(product);
    if ((low >> 59) > 24) continue;
    return static_cast<std::uint64_t>(product >> 64);
  }
}

std::optional<std::uint64_t> pick_generation(const std::vector<Generation>& rows, std::uint64_t draw) {
  std::uint64_t sum = 0;
  for (const Generation& row : rows) {
    const std::uint64_t low = sum;
    const std::uint64_t high = sum + row.percentage;
    // Ranges are closed at both ends, so a shared endpoint goes to the earlier row: with rows of
    // 33 and 67, a draw of 33 picks the first row. A matching row of generation 0, and a draw
    // beyond the sum, both fall through to the default.
    if (low <= draw && draw <= high) {
      if (row.generation != 0) return row.generation;
      break;
    }
    sum = high;
  }
  for (const Generation& row : rows) {
    if (row.is_default.value_or(false)) return row.generation;
  }
  return std::nullopt;
}

std::uint64_t init_new_generation(const RandomSource& random, std::string_view table) {
  const std::uint64_t draw = draw_percent(random);
  auto rows = parse_generations_text(table);
  if (!rows) application::fatal_stop_composed("parsing generations: " + rows.error());
  if (auto picked = pick_generation(*rows, draw)) return *picked;
  log::error(kTarget, "Failed to init new generation");
  return 0;
}

}  // namespace quorent::global_config
