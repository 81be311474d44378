#include "analytics/hdr_histogram.h"

#include <bit>
#include <cmath>
#include <limits>

namespace quorent::analytics {

namespace {

// 2,048 sub-buckets give three significant decimal digits (2 × 10^3 ≤ 2^11). Bucket
// 0 holds 0 to 2,047 one by one; bucket b > 0 holds its upper 1,024 sub-buckets, each
// 2^b wide, so a bucket adds 1,024 counters.
constexpr int kSubBucketBits = 11;
constexpr int kHalfBucketBits = kSubBucketBits - 1;
constexpr std::uint64_t kSubBucketMask = (std::uint64_t{1} << kSubBucketBits) - 1;
constexpr std::size_t kInitialCounters = std::size_t{1} << kSubBucketBits;

int bucket_of(std::uint64_t value) {
  return (64 - kSubBucketBits) - std::countl_zero(value | kSubBucketMask);
}

std::size_t counter_of(std::uint64_t value) {
  int bucket = bucket_of(value);
  return (std::size_t(bucket) << kHalfBucketBits) + std::size_t(value >> bucket);
}

// The lowest value that a counter covers.
std::uint64_t value_of(std::size_t counter) {
  int bucket = int(counter >> kHalfBucketBits) - 1;
  std::uint64_t sub_bucket = (counter & ((std::size_t{1} << kHalfBucketBits) - 1)) + (std::size_t{1} << kHalfBucketBits);
  if (bucket < 0) {
    sub_bucket -= std::size_t{1} << kHalfBucketBits;
    bucket = 0;
  }
  return sub_bucket << bucket;
}

std::uint64_t saturating_count(double count) {
  if (!(count > 0)) return 0;
  if (count >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(count);
}

}  // namespace

HdrHistogram::HdrHistogram() : counts_(kInitialCounters, 0) {}

void HdrHistogram::record(std::uint64_t value) {
  std::size_t counter = counter_of(value);
  if (counter >= counts_.size()) counts_.resize((std::size_t(bucket_of(value)) + 2) << kHalfBucketBits, 0);
  ++counts_[counter];
  ++total_count_;
}

std::uint64_t HdrHistogram::lowest_equivalent(std::uint64_t value) const {
  int bucket = bucket_of(value);
  return (value >> bucket) << bucket;
}

// Adds the range's width minus one rather than subtracting one from the next range's
// start, which would overflow in the top range and misreport 2^64 − 1.
std::uint64_t HdrHistogram::highest_equivalent(std::uint64_t value) const {
  return lowest_equivalent(value) + ((std::uint64_t{1} << bucket_of(value)) - 1);
}

std::uint64_t HdrHistogram::value_at_quantile(double quantile) const {
  if (quantile > 1.0) quantile = 1.0;
  std::uint64_t target = saturating_count(std::ceil(quantile * double(total_count_)));
  if (target == 0) target = 1;
  std::uint64_t running = 0;
  for (std::size_t counter = 0; counter < counts_.size(); ++counter) {
    running += counts_[counter];
    if (running >= target) {
      std::uint64_t value = value_of(counter);
      return quantile == 0.0 ? lowest_equivalent(value) : highest_equivalent(value);
    }
  }
  return 0;
}

}  // namespace quorent::analytics
