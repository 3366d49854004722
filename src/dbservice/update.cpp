#include "common/helpers.hpp"
#include "dbservice/internal.hpp"

#include <chrono>
#include <optional>

namespace dbservice {

util::Expected<UpdateStatements> UpdateStatements::Prepare(sqlite3* db) {
  using util::sqlite::Stmt;
  // IMMEDIATE: the update reads (its schema test) before it writes, and a
  // read begun before another process's write committed could not be turned
  // into a write; taking the write lock first waits for that process instead.
  RVX_TRY_ASSIGN(Stmt begin, Stmt::Prepare(db, "BEGIN IMMEDIATE;"));
  RVX_TRY_ASSIGN(Stmt commit, Stmt::Prepare(db, "COMMIT;"));
  RVX_TRY_ASSIGN(Stmt rollback, Stmt::Prepare(db, "ROLLBACK;"));
  RVX_TRY_ASSIGN(Stmt undone, Stmt::Prepare(db, "UPDATE stats SET count_undone = count_undone + 1 WHERE url = $1;"));
  RVX_TRY_ASSIGN(Stmt failed, Stmt::Prepare(db, "UPDATE stats SET count_failed = count_failed + 1 WHERE url = $1;"));
  // Code and description are unique each on their own, and sites use their
  // own reason phrases: a pair that clashes with a stored kind on either is
  // not stored, and the URL is linked to the kind of its code. When only the
  // text clashed (another code owns it), the code is stored under its bare
  // number, a text no other code's status line can have.
  RVX_TRY_ASSIGN(Stmt kind, Stmt::Prepare(db, "INSERT OR IGNORE INTO error(code, description) VALUES (?, ?);"));
  RVX_TRY_ASSIGN(Stmt codeKind,
                 Stmt::Prepare(db, "INSERT OR IGNORE INTO error(code, description) VALUES ($1, CAST($1 AS TEXT));"));
  RVX_TRY_ASSIGN(Stmt link, Stmt::Prepare(db,
                                          "INSERT OR IGNORE INTO stats_error(stats_id, error_id) VALUES ("
                                          "(SELECT stats.id AS stats_id FROM stats WHERE stats.url = ?), "
                                          "(SELECT error.id AS error_id FROM error WHERE error.code = ?));"));
  // Every right-hand side reads the row as it was, so the average is the new
  // total over the new count and truncation never accumulates.
  RVX_TRY_ASSIGN(Stmt success, Stmt::Prepare(db,
                                             "UPDATE stats SET count_successful = count_successful + 1, "
                                             "overall_requests_time = overall_requests_time + $1, "
                                             "average_time = (overall_requests_time + $1) / (count_successful + 1) "
                                             "WHERE url = $2;"));
  return UpdateStatements{std::move(begin),    std::move(commit), std::move(rollback),
                          std::move(undone),   std::move(failed), std::move(kind),
                          std::move(codeKind), std::move(link),   std::move(success)};
}

util::Expected<void> executeUpdate(UpdateStatements& s, const common::Result& r) {
  // Done decides first: a probe that never ran is undone whatever HasError says.
  if (!r.Done) return util::Traced(s.undone.RunWith(r.URL));
  if (r.HasError) {
    RVX_TRY(util::Traced(s.failed.RunWith(r.URL)));
    RVX_TRY(util::Traced(s.kind.RunWith(r.StatusCode, r.Status)));
    RVX_TRY(util::Traced(s.codeKind.RunWith(r.StatusCode)));
    return util::Traced(s.link.RunWith(r.URL, r.StatusCode));
  }
  const std::int64_t micros = r.Duration / 1000;
  return util::Traced(s.success.RunWith(micros, r.URL));
}

util::Expected<void> Service::UpdateStatistic(const common::Result& result) { return update(result, nullptr); }

namespace {

// An outcome recorded without its detail ends now, and its failure has no
// known cause.
std::int64_t endOf(const common::ProbeDetail* detail) {
  const auto at = detail != nullptr ? detail->finishedAt : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

common::Cause causeOf(const common::ProbeDetail* detail) {
  return detail != nullptr ? detail->cause : common::Cause::Other;
}

}  // namespace

util::Expected<void> Service::UpdateStatistic(const common::Result& result, const common::ProbeDetail& detail) {
  // A build without the insight tables (the benchmark's baseline) records the outcome alone.
  return update(result, RVX_INSIGHT_TABLES ? &detail : nullptr);
}

util::Expected<void> Service::update(const common::Result& result, const common::ProbeDetail* detail) {
  // The test and the transaction under one hold of the connection: nothing
  // runs between them, and the statements are this connection's.
  std::lock_guard lock(mu_);
  RVX_TRY_ASSIGN(bool exists, common::IsDatabaseExists(databasePath_));
  if (!exists) return util::Unexpected(notInitializedError());
  if (!statements_) {
    // The statements need the tables: prepared once the schema was found.
    RVX_TRY_ASSIGN(bool whole, isSchemaExists());
    if (!whole) return util::Unexpected(notInitializedError());
    RVX_TRY(statements());
  }
  // A build without the insight tables (the benchmark's baseline) keeps no state either.
  const bool tracksState = RVX_INSIGHT_TABLES;
  if (tracksState && !state_) {
    RVX_TRY_ASSIGN(sqlite3 * db, conn());
    RVX_TRY_ASSIGN(auto prepared, util::Traced(StateWriter::Prepare(db, tracking_.rules)));
    state_.emplace(std::move(prepared));
  }
  if (detail != nullptr && !insight_) {
    // Creates the tables a store made before them lacks.
    RVX_TRY_ASSIGN(sqlite3 * db, conn());
    RVX_TRY_ASSIGN(auto prepared, util::Traced(InsightWriter::Prepare(db)));
    insight_.emplace(std::move(prepared));
  }
  // The schema test runs inside the update's own transaction, which reads
  // the store anyway: a separate read would take and drop the locks of one
  // more transaction for every outcome.
  // Set when the schema test ended the transaction: its answer is given as
  // the initialisation test's own, without a trace.
  std::optional<util::Error> testAnswer;
  std::optional<Transition> transition;
  auto updated = withTx(*statements_, [&]() -> util::Expected<void> {
    auto whole = isSchemaExists();
    if (!whole) {
      testAnswer = std::move(whole).error();
    } else if (!*whole) {
      testAnswer = notInitializedError();
    }
    if (testAnswer) return util::Unexpected(*testAnswer);
    RVX_TRY(executeUpdate(*statements_, result));
    if (state_) {
      RVX_TRY_ASSIGN(transition, state_->Record(result, causeOf(detail), endOf(detail)));
    }
    if (detail == nullptr) return {};
    return insight_->Record(result, *detail);
  });
  if (testAnswer) return util::Unexpected(std::move(*testAnswer));
  RVX_TRY(util::Traced(std::move(updated)));
  // Only a committed outcome changed the state.
  if (transition) tracking_.sink->Publish(*transition);
  return {};
}

}  // namespace dbservice
