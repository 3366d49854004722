#include "dbservice/histogram.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace dbservice {

namespace {

// The width of a bucket relative to the one before: the value in its middle
// (harmonic) is within (1.1 - 1) / (1.1 + 1) = 4.76 % of every value in it.
constexpr double kGrowth = 1.1;

}  // namespace

int HistogramBucket(std::int64_t micros) {
  if (micros < 1) return 0;
  const double b = 1.0 + std::floor(std::log(static_cast<double>(micros)) / std::log(kGrowth));
  return static_cast<int>(std::min(b, static_cast<double>(kHistogramBuckets - 1)));
}

double BucketValue(int bucket) {
  // Worked out once: `rvx` reads it for every percentile of every site.
  static const std::array<double, kHistogramBuckets> values = [] {
    std::array<double, kHistogramBuckets> v{};
    for (int b = 1; b < kHistogramBuckets; ++b) {
      const double low = std::pow(kGrowth, b - 1);
      const double high = low * kGrowth;
      v[static_cast<std::size_t>(b)] = 2.0 * low * high / (low + high);
    }
    return v;
  }();
  if (bucket < 1) return 0.0;
  if (bucket < kHistogramBuckets) return values[static_cast<std::size_t>(bucket)];
  const double low = std::pow(kGrowth, bucket - 1);
  const double high = low * kGrowth;
  return 2.0 * low * high / (low + high);
}

double BucketUpperBound(int bucket) {
  if (bucket < 1) return 0.0;
  if (bucket >= kHistogramBuckets - 1) return std::numeric_limits<double>::infinity();
  return std::pow(kGrowth, bucket);
}

std::optional<double> HistogramPercentile(const std::vector<std::pair<int, std::int64_t>>& counts, int percent) {
  // The tallies keep their buckets in order: no copy for them.
  std::vector<std::pair<int, std::int64_t>> copy;
  const bool inOrder = std::is_sorted(counts.begin(), counts.end());
  if (!inOrder) {
    copy = counts;
    std::sort(copy.begin(), copy.end());
  }
  const auto& sorted = inOrder ? counts : copy;
  // 128 bits: a damaged store's counts near 2^63 cannot overflow the sums.
  __extension__ typedef __int128 Wide;  // NOLINT(modernize-use-using): using takes no __extension__
  Wide total = 0;
  for (const auto& [bucket, count] : sorted) total += std::max<std::int64_t>(count, 0);
  if (total == 0) return std::nullopt;
  // In integers: a product like 0.95 * 20 is not exact in floating point.
  const Wide rank = std::max<Wide>(1, (percent * total + 99) / 100);
  Wide seen = 0;
  for (const auto& [bucket, count] : sorted) {
    seen += std::max<std::int64_t>(count, 0);
    if (seen >= rank) return BucketValue(bucket);
  }
  return BucketValue(sorted.back().first);
}

std::optional<double> WithinRange(std::optional<double> value, std::optional<std::int64_t> lowest,
                                  std::optional<std::int64_t> highest) {
  if (!value || !lowest || !highest || *lowest > *highest) return value;
  return std::clamp(*value, static_cast<double>(*lowest), static_cast<double>(*highest));
}

}  // namespace dbservice
