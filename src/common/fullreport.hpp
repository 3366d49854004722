#pragma once

#include "common/durationreport.hpp"
#include "common/errorreport.hpp"
#include "common/summaryreport.hpp"
#include "util/error.hpp"
#include "util/jsonwrite.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// A list of a report as read from a file: the list itself or any entry may be absent.
using ErrorReportList = std::optional<std::vector<std::optional<ErrorReport>>>;
using DurationReportList = std::optional<std::vector<std::optional<DurationReport>>>;

// The whole day's report, the content of the daily report file. Each part may
// be absent when read from a file ("summary_report": null, a missing list, a
// null entry); validity rules treat absence as a structural fault.
struct FullReport {
  std::optional<SummaryReport> Summary;  // "summary_report"
  ErrorReportList Errors;                // "error_report"
  DurationReportList Durations;          // "duration_report"
};

// True when, in this order: the summary is present and valid; with CountAll 0
// both lists are empty; with CountFailed 0 the error list is empty; with
// CountSuccessful 0 the duration list is empty; every entry of both lists is
// present and valid. An absent list counts as empty.
bool IsValid(const FullReport& report);

// Writes {"summary_report":{...},"error_report":[...],"duration_report":[...]};
// an absent part or entry is written as null, an empty list as [].
void WriteJSON(util::json::Writer& writer, const FullReport& report);
// The JSON text of `report` as WriteJSON writes it.
std::string MarshalJSON(const FullReport& report);

// Writes a list as an array of entries (null for an absent entry), or null
// for an absent list. The statistics upload writes the lists on their own.
void WriteJSON(util::json::Writer& writer, const ErrorReportList& list);
void WriteJSON(util::json::Writer& writer, const DurationReportList& list);

// Reads `text`, exactly one JSON value, into `report` by the record reading
// rules; error entries are read with UnmarshalJSON of ErrorReport, whose error
// ends the reading. A null or missing part reads as absent, a null entry as
// an absent entry. On error `report` may be partly filled and must not be used.
util::Expected<void> UnmarshalJSON(std::string_view text, FullReport& report);
// As UnmarshalJSON, but reads only the first JSON value of `text` and ignores
// what follows it; text that is empty or white space only leaves `report`
// unchanged and is no error.
util::Expected<void> UnmarshalFirstJSON(std::string_view text, FullReport& report);

}  // namespace common
