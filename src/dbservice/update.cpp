#include "dbservice/internal.hpp"

namespace dbservice {

namespace {

util::Expected<void> run(sqlite3* tx, const char* sql, const auto&... args) {
  auto ran = [&]() -> util::Expected<void> {
    RVX_TRY_ASSIGN(auto stmt, util::sqlite::Stmt::Prepare(tx, sql));
    RVX_TRY(stmt.BindAll(args...));
    return stmt.Run();
  }();
  if (!ran) return util::Unexpected(util::Error::WithTrace(std::move(ran).error()));
  return {};
}

}  // namespace

util::Expected<void> executeUpdate(sqlite3* tx, const common::Result& r) {
  // Done decides first: a probe that never ran is undone whatever HasError says.
  if (!r.Done) {
    return run(tx, "UPDATE stats SET count_undone = count_undone + 1 WHERE url = $1;", r.URL);
  }
  if (r.HasError) {
    RVX_TRY(run(tx, "UPDATE stats SET count_failed = count_failed + 1 WHERE url = $1;", r.URL));
    // Code and description are unique each on their own, and sites use their
    // own reason phrases: a pair that clashes with a stored kind on either is
    // not stored, and the URL is linked to the kind of its code. When only
    // the text clashed (another code owns it), the code is stored under its
    // bare number, a text no other code's status line can have.
    RVX_TRY(run(tx, "INSERT OR IGNORE INTO error(code, description) VALUES (?, ?);", r.StatusCode, r.Status));
    RVX_TRY(run(tx, "INSERT OR IGNORE INTO error(code, description) VALUES ($1, CAST($1 AS TEXT));", r.StatusCode));
    return run(tx,
               "INSERT OR IGNORE INTO stats_error(stats_id, error_id) VALUES ("
               "(SELECT stats.id AS stats_id FROM stats WHERE stats.url = ?), "
               "(SELECT error.id AS error_id FROM error WHERE error.code = ?));",
               r.URL, r.StatusCode);
  }
  // Every right-hand side reads the row as it was, so the average is the new
  // total over the new count and truncation never accumulates.
  const std::int64_t micros = r.Duration / 1000;
  return run(tx,
             "UPDATE stats SET count_successful = count_successful + 1, "
             "overall_requests_time = overall_requests_time + $1, "
             "average_time = (overall_requests_time + $1) / (count_successful + 1) WHERE url = $2;",
             micros, r.URL);
}

util::Expected<void> service::UpdateStatistic(const common::Result& result) {
  {
    std::lock_guard lock(mu_);
    RVX_TRY_ASSIGN(bool initialized, isInitialized());
    if (!initialized) return util::Unexpected(notInitializedError());
  }
  // The test above and the transaction below each take the connection on
  // their own; other updates may run in between, which is harmless because
  // every increment is done by SQL inside this update's transaction.
  std::lock_guard lock(mu_);
  RVX_TRY_ASSIGN(sqlite3 * db, conn());
  auto updated = withTx(db, [&result](sqlite3* tx) { return executeUpdate(tx, result); });
  if (!updated) return util::Unexpected(util::Error::WithTrace(std::move(updated).error()));
  return {};
}

}  // namespace dbservice
