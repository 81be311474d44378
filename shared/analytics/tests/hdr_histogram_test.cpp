/*
 * Exercises HdrHistogram through record, total_count, value_at_quantile and the two equivalence
 * bounds. Values below 2,048 are kept exactly, and larger ones share power-of-two-wide ranges. A
 * quantile query answers with an edge of the range its rank falls in. The counters start at 2,048
 * and grow on demand up to the largest 64-bit value.
 */
#include "analytics/hdr_histogram.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quorent::analytics {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// In these tests quantile 0 reports the lowest equivalent of the smallest value, and every other
// quantile reports the highest equivalent of the value at its rank; that is why a lone 5,000 gives
// 5,000 at quantile 0 and 5,003 everywhere else.
constexpr std::array<double, 6> kQuantiles = {0, 0.5, 0.9, 0.99, 0.999, 1};

std::vector<std::uint64_t> one_to(std::uint64_t last) {
  std::vector<std::uint64_t> values;
  for (std::uint64_t v = 1; v <= last; ++v) values.push_back(v);
  return values;
}

TEST(HdrHistogram, SummariesAtTheSixQuantiles) {
  struct Case {
    std::string name;
    std::vector<std::uint64_t> values;
    std::uint64_t count;
    std::array<std::uint64_t, 6> expected;  // min, p50, p90, p99, p999, max
  };
  // For one to a hundred the expected values are the ⌈q × 100⌉-th smallest: 0.5 × 100 gives rank
  // 50, and 0.999 × 100 = 99.9 rounds up to rank 100.
  const std::vector<Case> cases = {
      {"one to a hundred", one_to(100), 100, {1, 50, 90, 99, 100, 100}},
      {"exact up to 2047", {2047}, 1, {2047, 2047, 2047, 2047, 2047, 2047}},
      {"zero", {0}, 1, {0, 0, 0, 0, 0, 0}},
      // Above 2,047 values share ranges: 5,000 lies in [5000, 5003].
      {"a single 5000", {5000}, 1, {5000, 5003, 5003, 5003, 5003, 5003}},
      // The top range is [2047 × 2^53, 2^64 − 1].
      {"the largest value", {kMax}, 1, {2047ULL << 53, kMax, kMax, kMax, kMax, kMax}},
      {"nothing recorded", {}, 0, {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HdrHistogram histogram;
    for (std::uint64_t v : c.values) histogram.record(v);
    EXPECT_EQ(histogram.total_count(), c.count);
    std::array<std::uint64_t, 6> actual{};
    for (std::size_t i = 0; i < kQuantiles.size(); ++i) actual[i] = histogram.value_at_quantile(kQuantiles[i]);
    EXPECT_EQ(actual, c.expected);
    EXPECT_EQ(histogram.value_at_quantile(1.5), c.expected[5]) << "quantiles above 1 count as 1";
  }
}

TEST(HdrHistogram, StartsWith2048CountersAndGrowsToAnyValue) {
  HdrHistogram histogram;
  EXPECT_EQ(histogram.counter_count(), 2048u);
  histogram.record(2047);
  EXPECT_EQ(histogram.counter_count(), 2048u);
  // 2,048 is the first value that needs more than the initial 2,048 exact counters.
  histogram.record(2048);
  EXPECT_GT(histogram.counter_count(), 2048u);
  histogram.record(kMax);
  EXPECT_EQ(histogram.total_count(), 3u);
  EXPECT_EQ(histogram.value_at_quantile(0), 2047u);
  EXPECT_EQ(histogram.value_at_quantile(1), kMax);
}

// Around every power of two: the value lies in its range, the range keeps three
// significant digits, and a histogram holding only that value reports the range.
TEST(HdrHistogram, EveryValueFallsInARangeOfThreeSignificantDigits) {
  std::vector<std::uint64_t> values = {0, kMax};
  for (int bit = 0; bit < 64; ++bit) {
    // Bit 0 gives 0, 1, 2 and 1, and bit 63 reaches at most 2^63 + 2^62, so none of these sums
    // wraps past 2^64 − 1.
    std::uint64_t power = std::uint64_t{1} << bit;
    values.insert(values.end(), {power - 1, power, power + 1, power + power / 2});
  }
  for (std::uint64_t v : values) {
    SCOPED_TRACE(v);
    HdrHistogram histogram;
    std::uint64_t low = histogram.lowest_equivalent(v);
    std::uint64_t high = histogram.highest_equivalent(v);
    ASSERT_LE(low, v);
    ASSERT_GE(high, v);
    std::uint64_t width = high - low + 1;
    EXPECT_EQ(width & (width - 1), 0u) << "ranges are powers of two wide";
    // Above 2,047, a width of at most v / 1024 keeps each range within about one part in a
    // thousand of the value. For 5,000 the range is [5000, 5003], so the width is 4, and 5,000 /
    // 1024 = 4.
    if (v < 2048) EXPECT_EQ(width, 1u);
    else EXPECT_LE(width, v / 1024);
    histogram.record(v);
    EXPECT_EQ(histogram.value_at_quantile(0), low);
    EXPECT_EQ(histogram.value_at_quantile(0.5), high);
  }
}

}  // namespace
}  // namespace quorent::analytics
