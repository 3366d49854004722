#pragma once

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

}  // namespace common
