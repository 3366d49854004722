#pragma once

// The fixed log-scale histogram of the insight tables: a time in whole
// microseconds falls into one of kHistogramBuckets buckets, each 10 % wider
// than the one before, so a percentile read back from the counts is within
// 5 % of the exact one, in constant space per site whatever the day's probes.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace dbservice {

// Bucket 0 holds 0 µs; bucket b ≥ 1 holds [1.1^(b-1), 1.1^b) µs; the last
// also holds everything above (about 26 days).
inline constexpr int kHistogramBuckets = 300;

// The bucket of `micros` (negative counts as 0).
int HistogramBucket(std::int64_t micros);

// The value that stands for bucket `bucket`: within 4.8 % of every value in it.
double BucketValue(int bucket);

// The upper bound of bucket `bucket` in microseconds: no value in it is
// above it (0 for bucket 0; infinity for the last, which holds everything
// above). The lower bound of bucket b is the upper bound of bucket b - 1.
double BucketUpperBound(int bucket);

// The `percent` percentile (nearest rank: the least value that at least
// `percent` % of the samples do not exceed) of the samples counted in
// `counts` (bucket, count; any order, a bucket at most once), as BucketValue
// of its bucket. Nothing when there are no samples.
std::optional<double> HistogramPercentile(const std::vector<std::pair<int, std::int64_t>>& counts, int percent);

// `value` (a percentile read from the buckets) held within [lowest, highest],
// the exact extremes of its samples when they are known: a bucket's value may
// lie outside them (one sample of 9.97 ms reads 9.86 ms). Either bound missing
// leaves it as it is.
std::optional<double> WithinRange(std::optional<double> value, std::optional<std::int64_t> lowest,
                                  std::optional<std::int64_t> highest);

}  // namespace dbservice
