#pragma once

// Package-internal: the tallies of one site and day that grow with every
// probe (histograms, hours, causes), kept as one BLOB in the site's insight
// row so that an outcome rewrites one row instead of a row per bucket.

#include "dbservice/insight.hpp"
#include "dbservice/insightrecord.hpp"
#include "util/error.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dbservice {

struct CauseCount {
  std::string key;  // common::CauseKey
  std::int64_t count = 0;
};

struct SiteTallies {
  // Per Series: (bucket, count) in bucket order, buckets with a count only.
  std::array<std::vector<std::pair<int, std::int64_t>>, kSeriesCount> series;
  // The hours with outcomes, in order.
  std::vector<HourCounts> hours;
  // The causes met, in key order.
  std::vector<CauseCount> causes;

  void AddSample(Series which, int bucket);
  void AddOutcome(int hour, bool successful, std::int64_t micros);
  void AddCause(std::string_view key);
};

// The tallies as bytes: a version byte, then counts as unsigned LEB128
// varints (our own format: a row per bucket costs an outcome far more).
std::string EncodeTallies(const SiteTallies& tallies);

// Reads bytes EncodeTallies wrote; empty bytes are empty tallies. Bytes that
// are cut short, carry another version or out-of-range values are refused
// with "insight tallies are damaged".
util::Expected<SiteTallies> DecodeTallies(std::string_view bytes);

}  // namespace dbservice
