#pragma once

// The record uploaded to the central statistics service: a day's report and
// the identifier of the server it comes from, written as one flat object.

#include "common/fullreport.hpp"
#include "util/error.hpp"

#include <string>

namespace clickhousereporter {

// A day's report (referred to, not owned: it must outlive the record) and the
// server's identifier without its "ID-" prefix, or "unknown".
struct ClickHouseReport {
  const common::FullReport* Report = nullptr;
  std::string ServerID;
};

// A record referring to `report`, with this server's identifier, or "unknown"
// when the identifier cannot be read or is empty.
ClickHouseReport NewClickHouseReport(const common::FullReport& report);

// The compact flat JSON object: server_id, the five summary counts, then
// duration_report and error_report. Fails on a record without report or
// summary, or when the JSON writer fails.
util::Expected<std::string> MarshalJSON(const ClickHouseReport& report);

// Whether the report referred to is a valid full report; false without one.
bool IsValid(const ClickHouseReport& report);

}  // namespace clickhousereporter
