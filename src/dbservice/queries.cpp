#include "dbservice/internal.hpp"

#include <map>
#include <utility>

namespace dbservice {

namespace {

// The reports' check that the store is set up: a failing check is passed up
// traced, a store without its schema gives notInitializedError().
util::Expected<void> requireInitialized(util::Expected<bool> initialized) {
  RVX_TRY_ASSIGN(const bool whole, util::Traced(std::move(initialized)));
  if (!whole) return util::Unexpected(notInitializedError());
  return {};
}

// The one row of a query without parameters, read as integers.
util::Expected<std::vector<std::int64_t>> queryIntRow(sqlite3* db, const char* sql, int columns) {
  RVX_TRY_ASSIGN(auto stmt, util::sqlite::Stmt::Prepare(db, sql));
  RVX_TRY_ASSIGN(bool row, stmt.Step());
  if (!row) return util::Unexpected(util::Error::New("no rows in result set"));
  std::vector<std::int64_t> values;
  for (int i = 0; i < columns; ++i) {
    RVX_TRY_ASSIGN(std::int64_t value, stmt.Int(i));
    values.push_back(value);
  }
  return values;
}

// Rows of GetTopErrorReports are grouped by URL and failure count.
struct GroupKey {
  std::string url;
  std::int64_t countFailed;
  auto operator<=>(const GroupKey&) const = default;
};

}  // namespace

util::Expected<common::SummaryReport> Service::GetSummaryReport() {
  std::lock_guard lock(mu_);
  RVX_TRY(requireInitialized(isInitialized()));
  RVX_TRY_ASSIGN(sqlite3 * db, conn());

  RVX_TRY_ASSIGN(const auto rows, util::Traced(queryIntRow(db, "SELECT COUNT(*) FROM stats;", 1)));
  if (rows[0] == 0) return common::SummaryReport{};

  RVX_TRY_ASSIGN(const auto sums, util::Traced(queryIntRow(db,
                                                           "SELECT SUM(overall_requests_time), SUM(count_successful), "
                                                           "SUM(count_failed), SUM(count_undone) FROM stats;",
                                                           4)));
  const std::int64_t totalTime = sums[0];
  const std::int64_t successes = sums[1];
  const std::int64_t failures = sums[2];
  const std::int64_t undone = sums[3];

  common::SummaryReport summary;
  summary.CountSuccessful = successes;
  summary.CountFailed = failures;
  summary.CountUndone = undone;
  summary.CountAll = successes + failures + undone;
  // The mean over every successful probe of the day, not over the URLs' averages.
  summary.AverageTime = successes != 0 ? totalTime / successes : 0;
  return summary;
}

util::Expected<std::vector<common::DurationReport>> Service::GetTopDurationReports(std::int64_t n) {
  if (n < 1) return util::Unexpected(badTopNumberError());
  std::lock_guard lock(mu_);
  RVX_TRY(requireInitialized(isInitialized()));
  RVX_TRY_ASSIGN(sqlite3 * db, conn());

  auto reports = [&]() -> util::Expected<std::vector<common::DurationReport>> {
    RVX_TRY_ASSIGN(auto stmt, util::sqlite::Stmt::Prepare(db,
                                                          "SELECT url, average_time FROM stats WHERE count_successful "
                                                          "> 0 ORDER BY average_time DESC LIMIT ?;"));
    RVX_TRY(stmt.BindAll(n));
    RVX_TRY_ASSIGN(int urlColumn, stmt.Column("url"));
    RVX_TRY_ASSIGN(int timeColumn, stmt.Column("average_time"));
    std::vector<common::DurationReport> list;
    for (;;) {
      RVX_TRY_ASSIGN(bool row, stmt.Step());
      if (!row) return list;
      common::DurationReport report;
      RVX_TRY_ASSIGN(report.URL, stmt.Text(urlColumn));
      RVX_TRY_ASSIGN(report.AverageTime, stmt.Int(timeColumn));
      list.push_back(std::move(report));
    }
  }();
  return util::Traced(std::move(reports));
}

util::Expected<std::vector<common::ErrorReport>> Service::GetTopErrorReports(std::int64_t n) {
  if (n < 1) return util::Unexpected(badTopNumberError());
  std::lock_guard lock(mu_);
  RVX_TRY(requireInitialized(isInitialized()));
  RVX_TRY_ASSIGN(sqlite3 * db, conn());

  auto reports = [&]() -> util::Expected<std::vector<common::ErrorReport>> {
    RVX_TRY_ASSIGN(auto stmt,
                   util::sqlite::Stmt::Prepare(
                       db,
                       "SELECT s.url, s.count_failed, e.code, e.description FROM (SELECT id, url, count_failed FROM "
                       "stats ORDER BY count_failed DESC LIMIT ?) AS s, error AS e, stats_error AS se WHERE "
                       "se.stats_id = s.id AND se.error_id = e.id;"));
    RVX_TRY(stmt.BindAll(n));
    // Groups keep the order in which their first row came, and kinds the
    // order of their rows, so two reports of unchanged data read the same.
    std::vector<common::ErrorReport> list;
    std::map<GroupKey, std::size_t> groups;
    for (;;) {
      // A failure part-way through the rows is reported: returning the rows
      // read so far would pass a cut list off as the whole report.
      RVX_TRY_ASSIGN(bool row, stmt.Step());
      if (!row) return list;
      GroupKey k;
      RVX_TRY_ASSIGN(k.url, stmt.Text(0));
      RVX_TRY_ASSIGN(k.countFailed, stmt.Int(1));
      common::HTTPError kind;
      RVX_TRY_ASSIGN(kind.Code, stmt.Int(2));
      RVX_TRY_ASSIGN(kind.Description, stmt.Text(3));
      auto [it, added] = groups.try_emplace(k, list.size());
      if (added) list.push_back(common::ErrorReport{.URL = k.url, .CountErrors = k.countFailed, .HTTPErrors = {}});
      list[it->second].HTTPErrors.push_back(std::move(kind));
    }
  }();
  return util::Traced(std::move(reports));
}

util::Expected<std::vector<std::string>> Service::GetUrls() {
  std::lock_guard lock(mu_);
  auto urls = [&]() -> util::Expected<std::vector<std::string>> {
    RVX_TRY_ASSIGN(sqlite3 * db, conn());
    RVX_TRY_ASSIGN(auto stmt, util::sqlite::Stmt::Prepare(db, "SELECT url FROM stats ORDER BY id;"));
    std::vector<std::string> list;
    for (;;) {
      RVX_TRY_ASSIGN(bool row, stmt.Step());
      if (!row) return list;
      RVX_TRY_ASSIGN(std::string url, stmt.Text(0));
      list.push_back(std::move(url));
    }
  }();
  return util::Traced(std::move(urls));
}

}  // namespace dbservice
