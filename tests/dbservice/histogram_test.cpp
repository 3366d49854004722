/*
 * Checks the latency histogram's functions against exact figures. Samples are folded into bucket
 * counts with HistogramBucket, and HistogramPercentile's reading of those counts must come within
 * five percent of the nearest-rank percentile found by sorting. Further tests pin the edge cases:
 * counts at the int64 limit, zero, negative and empty input, the top bucket for huge values, and
 * bucket bounds that grow by a factor of 1.1.
 */
#include "dbservice/histogram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// The exact nearest-rank percentile of `samples`.
std::int64_t exactPercentile(std::vector<std::int64_t> samples, int percent) {
  std::sort(samples.begin(), samples.end());
  // Rank is ceil(percent × n / 100), raised to 1 so that p1 of a small sample still names an
  // element: for 1000 samples p95 gives (95000 + 99) / 100 = 950, that is samples[949]; for one
  // sample p1 gives 1.
  const auto rank = std::max<std::size_t>(1, (percent * samples.size() + 99) / 100);
  return samples[rank - 1];
}

std::vector<std::pair<int, std::int64_t>> histogramOf(const std::vector<std::int64_t>& samples) {
  std::map<int, std::int64_t> counts;
  // The map merges the samples of one bucket and keeps buckets ascending, so the result is the
  // sorted (bucket, count) list that HistogramPercentile reads.
  for (std::int64_t s : samples) ++counts[dbservice::HistogramBucket(s)];
  return {counts.begin(), counts.end()};
}

std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> v;
  for (std::int64_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

// Deterministic samples of a long-tailed distribution, as web latencies are.
std::vector<std::int64_t> logNormal(std::size_t n, double median, double sigma, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::lognormal_distribution<double> dist(std::log(median), sigma);
  std::vector<std::int64_t> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(static_cast<std::int64_t>(dist(gen)));
  return v;
}

TEST(HistogramTest, PercentilesAreWithinFivePercentOfTheExactOnes) {
  struct Case {
    std::string name;
    std::vector<std::int64_t> samples;
  };
  // There are 900 samples near 2 ms and 100 near 3 s, so p50 lies in the fast mode while p95 and
  // p99 fall in the slow tenth.
  std::vector<std::int64_t> bimodal = logNormal(900, 2'000, 0.2, 1);
  for (std::int64_t s : logNormal(100, 3'000'000, 0.3, 2)) bimodal.push_back(s);
  const std::vector<Case> cases = {
      {"one sample", {123'456}},
      {"1 to 1000 us", range(1, 1000)},
      {"small integers", range(1, 20)},
      {"all equal", std::vector<std::int64_t>(50, 80'000)},
      {"a second to a minute", {1'000'000, 2'500'000, 7'000'000, 15'000'000, 60'000'000}},
      {"web latencies", logNormal(10'000, 150'000, 0.8, 7)},
      {"fast site with a slow tenth", bimodal},
      {"huge values", {1'000'000'000'000, 2'000'000'000'000}},
  };
  for (const Case& c : cases) {
    const auto counts = histogramOf(c.samples);
    for (int percent : {1, 50, 90, 95, 99, 100}) {
      const double exact = static_cast<double>(exactPercentile(c.samples, percent));
      const auto read = dbservice::HistogramPercentile(counts, percent);
      ASSERT_TRUE(read) << c.name;
      EXPECT_LE(std::abs(*read - exact), 0.05 * exact) << c.name << " p" << percent << ": " << *read << " vs " << exact;
    }
  }
}

TEST(HistogramTest, CountsNearTheirLimitDoNotOverflowTheSums) {
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  // Each bucket holds the largest count, so the total lies past int64. Each bucket also holds half
  // the probes, so p50 must land in bucket 10 and p99 in bucket 40.
  const std::vector<std::pair<int, std::int64_t>> counts = {{10, kMost}, {40, kMost}};
  EXPECT_EQ(dbservice::HistogramPercentile(counts, 50), dbservice::BucketValue(10));
  EXPECT_EQ(dbservice::HistogramPercentile(counts, 99), dbservice::BucketValue(40));
}

TEST(HistogramTest, ZeroAndEmpty) {
  EXPECT_EQ(dbservice::HistogramBucket(0), 0);
  EXPECT_EQ(dbservice::HistogramBucket(-5), 0);
  EXPECT_EQ(dbservice::BucketValue(0), 0.0);
  EXPECT_EQ(dbservice::HistogramPercentile({{0, 3}}, 50), 0.0);
  EXPECT_FALSE(dbservice::HistogramPercentile({}, 50));
  EXPECT_FALSE(dbservice::HistogramPercentile({{5, 0}}, 50));
  // Far beyond any time-out: the last bucket, never out of range.
  EXPECT_EQ(dbservice::HistogramBucket(INT64_MAX), dbservice::kHistogramBuckets - 1);
}

TEST(HistogramTest, BucketsGrowByATenth) {
  // Neighbouring integers share a bucket only while the bucket is wider than 1.
  EXPECT_NE(dbservice::HistogramBucket(1), dbservice::HistogramBucket(2));
  // 1050 lies within a tenth above 1000 and shares its bucket; 1120 lies beyond it.
  EXPECT_EQ(dbservice::HistogramBucket(1000), dbservice::HistogramBucket(1050));
  EXPECT_NE(dbservice::HistogramBucket(1000), dbservice::HistogramBucket(1120));
  // Bucket 0 is left out because its value is 0, as ZeroAndEmpty checks.
  for (int b = 1; b < dbservice::kHistogramBuckets - 1; ++b) {
    EXPECT_NEAR(dbservice::BucketValue(b + 1) / dbservice::BucketValue(b), 1.1, 1e-9);
  }
}

}  // namespace
