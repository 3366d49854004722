/*
 * Adds and reads the runs of a day's store, each call on a short-lived connection of its own.
 * RecordRun opens an existing store read-write and, inside one immediate transaction, creates the
 * table if needed and inserts one row, rolling back when either step fails. ReadRuns opens the
 * store read-only, gives empty totals when the table is absent, and otherwise sums the runs and
 * host faults and picks the run that ended last.
 */
#include "dbservice/runs.hpp"

#include "util/sqlite.hpp"

#include <fmt/format.h>

namespace dbservice {

namespace {

// Milliseconds a statement waits on a lock held by another connection before it fails as busy.
constexpr int kBusyTimeoutMs = 5000;

constexpr const char kRunsSchema[] = R"(
CREATE TABLE IF NOT EXISTS runs (
  id INTEGER PRIMARY KEY,
  started_at INTEGER NOT NULL,
  finished_at INTEGER NOT NULL,
  host_faults INTEGER NOT NULL DEFAULT 0
);
)";

}  // namespace

util::Expected<void> RecordRun(const std::string& path, const RunRecord& run) {
  // Never creates the store: one that vanished stays gone.
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
  // Wrapped before the check, as SQLite can hand back a handle even when opening fails.
  util::sqlite::Db db(handle);
  if (rc != SQLITE_OK) {
    return util::Unexpected(util::Error::New(fmt::format("open {}: {}", path, sqlite3_errstr(rc))));
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  // IMMEDIATE takes the write lock at once, so any wait for another writer happens here under the
  // busy timeout.
  RVX_TRY(util::sqlite::Exec(db.get(), "BEGIN IMMEDIATE;"));
  auto added = [&]() -> util::Expected<void> {
    RVX_TRY(util::sqlite::Exec(db.get(), kRunsSchema));
    RVX_TRY_ASSIGN(auto insert,
                   util::sqlite::Stmt::Prepare(
                       db.get(), "INSERT INTO runs(started_at, finished_at, host_faults) VALUES (?, ?, ?);"));
    return insert.RunWith(run.startedAt, run.finishedAt, run.hostFaults);
  }();
  if (!added) {
    (void)util::sqlite::Exec(db.get(), "ROLLBACK;");
    // The rollback's own result is dropped; the insert's error is what is returned.
    return added;
  }
  RVX_TRY(util::sqlite::Exec(db.get(), "COMMIT;"));
  // Closed explicitly so that a failing close is reported.
  return util::sqlite::Close(std::move(db));
}

util::Expected<RunsOfDay> ReadRuns(const std::string& path) {
  RVX_TRY_ASSIGN(util::sqlite::Db db, util::sqlite::OpenReadOnly(path));
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  RunsOfDay day;
  RVX_TRY_ASSIGN(auto table, util::sqlite::Stmt::Prepare(db.get(),
                                                         "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                                                         "name = 'runs';"));
  RVX_TRY_ASSIGN(const std::int64_t tables, table.QueryIntWith());
  // A store made before the table: zero runs and no latest run.
  if (tables == 0) return day;
  RVX_TRY_ASSIGN(auto totals,
                 util::sqlite::Stmt::Prepare(db.get(), "SELECT count(*), coalesce(sum(host_faults), 0) FROM runs;"));
  RVX_TRY_ASSIGN(bool row, totals.Step());
  if (row) {
    RVX_TRY_ASSIGN(day.runs, totals.Int(0));
    RVX_TRY_ASSIGN(day.hostFaults, totals.Int(1));
  }
  // Runs that ended at the same instant go to the one inserted last.
  RVX_TRY_ASSIGN(auto latest, util::sqlite::Stmt::Prepare(db.get(),
                                                          "SELECT started_at, finished_at, host_faults FROM runs "
                                                          "ORDER BY finished_at DESC, id DESC LIMIT 1;"));
  RVX_TRY_ASSIGN(row, latest.Step());
  if (row) {
    RunRecord run;
    RVX_TRY_ASSIGN(run.startedAt, latest.Int(0));
    RVX_TRY_ASSIGN(run.finishedAt, latest.Int(1));
    RVX_TRY_ASSIGN(run.hostFaults, latest.Int(2));
    day.latest = run;
  }
  return day;
}

}  // namespace dbservice
