#include "common/summaryreport.hpp"

namespace common {

bool IsValid(const SummaryReport& report) {
  return report.CountAll >= 0 && report.CountSuccessful >= 0 && report.CountFailed >= 0 && report.CountUndone >= 0 &&
         report.AverageTime >= 0;
}

void WriteJSON(util::json::Writer& writer, const SummaryReport& report) {
  writer.BeginObject();
  WriteJSONMembers(writer, report);
  writer.EndObject();
}

void WriteJSONMembers(util::json::Writer& writer, const SummaryReport& report) {
  writer.Key("count_all").Int(report.CountAll);
  writer.Key("count_successful").Int(report.CountSuccessful);
  writer.Key("count_failed").Int(report.CountFailed);
  writer.Key("count_undone").Int(report.CountUndone);
  writer.Key("average_time").Int(report.AverageTime);
}

void ReadJSON(util::json::Reader& reader, const util::json::Value& value, SummaryReport& report) {
  reader.Object(
      value, "SummaryReport",
      {reader.IntField("count_all", report.CountAll), reader.IntField("count_successful", report.CountSuccessful),
       reader.IntField("count_failed", report.CountFailed), reader.IntField("count_undone", report.CountUndone),
       reader.IntField("average_time", report.AverageTime)});
}

}  // namespace common
