#pragma once

// What changed since the day before, for the HTML report: sites failing
// that did not fail the day before, sites whose p95 rose by more than half,
// and certificates whose days left crossed the warning's or the critical
// threshold or 0.

#include "dbservice/insight.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <string>

namespace insightcli {

// A p95 counts as risen above this many times the day before's, and only
// when it also rose by this many microseconds: a fast site's p95 moves by
// more than half from one quiet day to the next without anyone noticing.
inline constexpr double kP95Rise = 1.5;
inline constexpr double kP95RiseAtLeastMicros = 50'000;

// The section of the report, from the day `today` reads and the store of
// the day before (nothing when there is none); `now` (seconds since the
// epoch) counts the days left on today's certificates. Reads today's sites
// one at a time, each looked up in the day before's store, and keeps the
// first few of each list and their counts.
util::Expected<std::string> SinceYesterdaySection(dbservice::InsightReader& today, dbservice::InsightReader* yesterday,
                                                  std::int64_t now);

}  // namespace insightcli
