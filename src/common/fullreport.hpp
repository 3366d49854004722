#pragma once

#include "common/durationreport.hpp"
#include "common/errorreport.hpp"
#include "common/summaryreport.hpp"

#include <optional>
#include <vector>

namespace common {

// The whole day's report, the content of the daily report file. Each part may
// be absent when read from a file ("summary_report": null, a missing list, a
// null entry); validity rules treat absence as a structural fault.
struct FullReport {
  std::optional<SummaryReport> Summary;                                // "summary_report"
  std::optional<std::vector<std::optional<ErrorReport>>> Errors;       // "error_report"
  std::optional<std::vector<std::optional<DurationReport>>> Durations; // "duration_report"
};

}  // namespace common
