#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorent::analytics {

// A high-dynamic-range histogram with 64-bit counts at the one resolution the
// metrics need: three significant decimal digits from 1 upwards. Values up to
// 2,047 each have a counter of their own; above that a counter covers a range whose
// width doubles with every doubling of the value. It starts with 2,048 counters and
// grows on demand, so every unsigned 64-bit value can be recorded.
class HdrHistogram {
 public:
  HdrHistogram();

  void record(std::uint64_t value);
  std::uint64_t total_count() const { return total_count_; }

  // The standard HDR definition: the counter where the running count reaches
  // ceil(quantile × total) (at least 1), as the lowest value it covers for quantile
  // 0 and the highest otherwise; 0 for an empty histogram. Quantiles above 1 count
  // as 1.
  std::uint64_t value_at_quantile(double quantile) const;

  std::uint64_t lowest_equivalent(std::uint64_t value) const;
  std::uint64_t highest_equivalent(std::uint64_t value) const;

  std::size_t counter_count() const { return counts_.size(); }

 private:
  std::vector<std::uint64_t> counts_;
  std::uint64_t total_count_ = 0;
};

}  // namespace quorent::analytics
