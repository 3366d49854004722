/*
 * Binds a duration report to its two JSON keys once, in a constant field table, so writing and
 * reading use the same names and order; validity looks only at the average.
 */
#include "common/durationreport.hpp"

#include "util/jsonfields.hpp"

namespace common {

namespace {

constexpr auto kFields = util::json::MakeFields<DurationReport>(
    "DurationReport", {{"url", &DurationReport::URL}, {"average_time", &DurationReport::AverageTime}});

}  // namespace

bool IsValid(const DurationReport& report) { return report.AverageTime >= 0; }

void WriteJSON(util::json::Writer& writer, const DurationReport& report) { kFields.Write(writer, report); }

void ReadJSON(util::json::Reader& reader, const util::json::Value& value, DurationReport& report) {
  kFields.Read(reader, value, report);
}

}  // namespace common
