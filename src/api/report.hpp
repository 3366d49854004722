#pragma once

// The daily report: built from one day's statistics database, written to and
// read back from the day's report file, and uploaded to the statistics service.

#include "common/fullreport.hpp"
#include "util/error.hpp"

#include <string>

namespace api {

// The report of the database at `dbPath`: its totals and the configured number
// of most failing and slowest URLs. Without a database file, an all-zero
// summary and two empty lists (the configuration is then not read). Errors:
// "database is not initialized" for a file without tables, the configuration's
// error, or the store's error ("n must be > 0" when the configured number is
// below 1). The store is closed on every path.
util::Expected<common::FullReport> NewReport(const std::string& dbPath);

// Builds the report of `dbPath` and writes it to `reportPath` as compact JSON
// ({"summary_report":...,"error_report":[...],"duration_report":[...]}),
// replacing any file there as a whole: a failed write leaves the old file. A
// new file gets mode 0755, a replaced one keeps its mode. When the report
// cannot be built the file is not touched.
util::Expected<void> WriteReport(const std::string& dbPath, const std::string& reportPath);

// The report in the file at `reportPath`: only the file's first JSON value is
// read. An empty or white-space-only file gives a report without summary and
// lists, and no error. Errors: opening or reading the file, or the JSON reading
// rules of the report. The report is not validated.
util::Expected<common::FullReport> GetReportAsStruct(const std::string& reportPath);

// Builds yesterday's report afresh from yesterday's database (the report file
// is neither read nor written) and uploads it with this server's identifier.
// Errors: those of NewReport (nothing is sent) and of the upload.
util::Expected<void> SendCHReport();

}  // namespace api
