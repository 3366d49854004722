/*
 * Builds the daily report from one statistics database and passes it to the report file or the
 * upload. NewReport does the work: it checks that the database file exists and is initialized,
 * reads the configured top count, and then asks the store for the summary and both top lists.
 * StoreCloser closes the store on every exit once the store is opened. WriteReport and
 * SendCHReport each call NewReport and then serialize or upload the result, while
 * GetReportAsStruct only reads back what WriteReport wrote.
 */
#include "api/report.hpp"

#include "api/configinternal.hpp"
#include "clickhousereporter/clickhousereport.hpp"
#include "clickhousereporter/reporter.hpp"
#include "common/helpers.hpp"
#include "dbservice/service.hpp"
#include "util/file.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace api {

namespace {

// Closes the store when the report is done with it, whichever way; the result
// of the close cannot change the report.
struct StoreCloser {
  dbservice::DBService& store;
  ~StoreCloser() { (void)store.Close(); }
};

// Turns the store's list into the report's list form by wrapping each entry in an optional,
// keeping the order; an empty list gives an empty vector.
template <typename T>
std::vector<std::optional<T>> entries(std::vector<T> list) {
  std::vector<std::optional<T>> out;
  out.reserve(list.size());
  for (auto& entry : list) out.emplace_back(std::move(entry));
  return out;
}

}  // namespace

util::Expected<common::FullReport> NewReport(const std::string& dbPath) {
  RVX_TRY_ASSIGN(const bool exists, common::IsDatabaseExists(dbPath));
  // Without a database file each of the three parts is set present but empty, and neither the
  // store nor the configuration is touched.
  if (!exists) {
    common::FullReport empty;
    empty.Summary.emplace();
    empty.Errors.emplace();
    empty.Durations.emplace();
    return empty;
  }

  RVX_TRY_ASSIGN(const auto store, dbservice::New(dbPath));
  // Declared right after the store opens, so every later early return through RVX_TRY_ASSIGN still
  // closes it.
  const StoreCloser closer{*store};
  RVX_TRY_ASSIGN(const bool initialized, store->IsInitialized());
  if (!initialized) {
    return util::Unexpected(util::Error::New("database is not initialized", dbservice::kNotInitialized));
  }
  // The top count is read only after the store checks, so an uninitialized database is reported as
  // such even when the configuration is also wrong.
  RVX_TRY_ASSIGN(const std::int64_t top, getTopNumber());

  common::FullReport report;
  RVX_TRY_ASSIGN(report.Summary, store->GetSummaryReport());
  RVX_TRY_ASSIGN(auto errors, store->GetTopErrorReports(top));
  RVX_TRY_ASSIGN(auto durations, store->GetTopDurationReports(top));
  report.Errors = entries(std::move(errors));
  report.Durations = entries(std::move(durations));
  return report;
}

util::Expected<void> WriteReport(const std::string& dbPath, const std::string& reportPath) {
  RVX_TRY_ASSIGN(const auto report, NewReport(dbPath));
  // The report query serves an existing file all day without rebuilding it,
  // so the file must never be seen half-written.
  return util::WriteFileAtomically(reportPath, common::MarshalJSON(report), 0755);
}

util::Expected<common::FullReport> GetReportAsStruct(const std::string& reportPath) {
  RVX_TRY_ASSIGN(const std::string text, util::ReadWholeFile(reportPath));
  common::FullReport report;
  RVX_TRY(common::UnmarshalFirstJSON(text, report));
  return report;
}

util::Expected<void> SendCHReport() {
  RVX_TRY_ASSIGN(const auto report, NewReport(common::GetDBPath(true)));
  return clickhousereporter::SendReport(clickhousereporter::NewClickHouseReport(report));
}

}  // namespace api
