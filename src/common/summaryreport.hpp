#pragma once

#include "util/jsonbind.hpp"
#include "util/jsonwrite.hpp"

#include <cstdint>

namespace common {

// The day's totals; AverageTime in microseconds over all successful probes.
struct SummaryReport {
  std::int64_t CountAll = 0;         // "count_all"
  std::int64_t CountSuccessful = 0;  // "count_successful"
  std::int64_t CountFailed = 0;      // "count_failed"
  std::int64_t CountUndone = 0;      // "count_undone"
  std::int64_t AverageTime = 0;      // "average_time"
};

// True when all five numbers are not negative; the sum is not tested against its parts.
bool IsValid(const SummaryReport& report);

// Writes `report` as an object of its five members in field order.
void WriteJSON(util::json::Writer& writer, const SummaryReport& report);
// Writes the five members alone into an object the caller has opened (the
// upload's flat form puts them beside its own members).
void WriteJSONMembers(util::json::Writer& writer, const SummaryReport& report);

// Reads the members of `value` into `report` by the record reading rules;
// mismatches are collected in `reader`.
void ReadJSON(util::json::Reader& reader, const util::json::Value& value, SummaryReport& report);

}  // namespace common
