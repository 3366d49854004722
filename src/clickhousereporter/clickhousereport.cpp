/*
 * Pairs a finished report with this server's identifier and writes the flat JSON object that goes
 * to the statistics service. NewClickHouseReport keeps only a pointer to the report, so
 * MarshalJSON and IsValid read the caller's report, which must still exist.
 */
#include "clickhousereporter/clickhousereport.hpp"

#include "common/helpers.hpp"
#include "util/jsonwrite.hpp"

namespace clickhousereporter {

ClickHouseReport NewClickHouseReport(const common::FullReport& report) {
  ClickHouseReport record;
  record.Report = &report;
  // An unreadable identifier must not stop the upload: the service files it under "unknown".
  auto id = common::GetServerID();
  record.ServerID = id && !id->empty() ? *id : "unknown";
  return record;
}

util::Expected<std::string> MarshalJSON(const ClickHouseReport& report) {
  if (report.Report == nullptr) return util::Unexpected(util::Error::New("FullReport field must not be nil"));
  if (!report.Report->Summary) return util::Unexpected(util::Error::New("SummaryReport field must not be nil"));
  util::json::Writer writer;
  writer.BeginObject().Key("server_id").String(report.ServerID);
  // The summary counts are written as members of the same object rather than as a nested one,
  // which is what makes the record flat.
  common::WriteJSONMembers(writer, *report.Report->Summary);
  writer.Key("duration_report");
  common::WriteJSON(writer, report.Report->Durations);
  writer.Key("error_report");
  common::WriteJSON(writer, report.Report->Errors);
  writer.EndObject();
  return writer.Take();
}

bool IsValid(const ClickHouseReport& report) { return report.Report != nullptr && common::IsValid(*report.Report); }

}  // namespace clickhousereporter
