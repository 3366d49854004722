/*
 * Binds SummaryReport's five counters to their JSON keys in one field table. Writing the whole
 * object, writing the members alone and reading all go through that table, so they share one key
 * set and one field order. IsValid only checks that no number is negative.
 */
#include "common/summaryreport.hpp"

#include "util/jsonfields.hpp"

namespace common {

namespace {

// The table is built at compile time. Its order is the order the members are written in, and a key
// renamed here changes both what is written and what is read.
constexpr auto kFields =
    util::json::MakeFields<SummaryReport>("SummaryReport", {{"count_all", &SummaryReport::CountAll},
                                                            {"count_successful", &SummaryReport::CountSuccessful},
                                                            {"count_failed", &SummaryReport::CountFailed},
                                                            {"count_undone", &SummaryReport::CountUndone},
                                                            {"average_time", &SummaryReport::AverageTime}});

}  // namespace

// A report whose CountAll is less than its parts still passes, because only the signs are checked.
bool IsValid(const SummaryReport& report) {
  return report.CountAll >= 0 && report.CountSuccessful >= 0 && report.CountFailed >= 0 && report.CountUndone >= 0 &&
         report.AverageTime >= 0;
}

void WriteJSON(util::json::Writer& writer, const SummaryReport& report) { kFields.Write(writer, report); }

void WriteJSONMembers(util::json::Writer& writer, const SummaryReport& report) { kFields.WriteMembers(writer, report); }

void ReadJSON(util::json::Reader& reader, const util::json::Value& value, SummaryReport& report) {
  kFields.Read(reader, value, report);
}

}  // namespace common
