#include "common/helpers.hpp"
#include "dbservice/internal.hpp"
#include "dbservice/statustext.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

namespace dbservice {

util::Expected<UpdateStatements> UpdateStatements::Prepare(sqlite3* db) {
  using util::sqlite::Stmt;
  // IMMEDIATE: the update reads (its schema test) before it writes, and a
  // read begun before another process's write committed could not be turned
  // into a write; taking the write lock first waits for that process instead.
  RVX_TRY_ASSIGN(Stmt begin, Stmt::Prepare(db, "BEGIN IMMEDIATE;"));
  RVX_TRY_ASSIGN(Stmt commit, Stmt::Prepare(db, "COMMIT;"));
  RVX_TRY_ASSIGN(Stmt rollback, Stmt::Prepare(db, "ROLLBACK;"));
  RVX_TRY_ASSIGN(Stmt savepoint, Stmt::Prepare(db, "SAVEPOINT outcome;"));
  RVX_TRY_ASSIGN(Stmt release, Stmt::Prepare(db, "RELEASE outcome;"));
  RVX_TRY_ASSIGN(Stmt rollbackTo, Stmt::Prepare(db, "ROLLBACK TO outcome;"));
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
  return UpdateStatements{std::move(begin),   std::move(commit),     std::move(rollback), std::move(savepoint),
                          std::move(release), std::move(rollbackTo), std::move(undone),   std::move(failed),
                          std::move(kind),    std::move(codeKind),   std::move(link),     std::move(success)};
}

util::Expected<void> executeUpdate(UpdateStatements& s, const common::Result& r) {
  // Done decides first: a probe that never ran is undone whatever HasError says.
  if (!r.Done) return util::Traced(s.undone.RunWith(r.URL));
  if (r.HasError) {
    RVX_TRY(util::Traced(s.failed.RunWith(r.URL)));
    RVX_TRY(util::Traced(s.kind.RunWith(r.StatusCode, StoredStatusText(r.Status))));
    RVX_TRY(util::Traced(s.codeKind.RunWith(r.StatusCode)));
    return util::Traced(s.link.RunWith(r.URL, r.StatusCode));
  }
  const std::int64_t micros = r.Duration / 1000;
  return util::Traced(s.success.RunWith(micros, r.URL));
}

namespace {

// An outcome recorded without its detail (undone) ends now, and its failure
// has no known cause.
std::int64_t endOf(const common::Outcome& outcome) {
  const auto at = outcome.detail ? outcome.detail->finishedAt : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

common::Cause causeOf(const common::Outcome& outcome) {
  return outcome.detail ? outcome.detail->cause : common::Cause::Other;
}

}  // namespace

util::Expected<void> DBService::UpdateStatistic(const common::Outcome& outcome) {
  return std::move(UpdateStatistics({&outcome, 1}).front());
}

std::vector<util::Expected<void>> Service::UpdateStatistics(std::span<const common::Outcome> outcomes) {
  // The tests and the transactions under one hold of the connection: nothing
  // runs between them, and the statements are this connection's.
  std::lock_guard lock(mu_);
  std::vector<util::Expected<void>> answers;
  answers.reserve(outcomes.size());
  const auto everyOne = [&](const util::Error& err) {
    answers.assign(outcomes.size(), util::Unexpected(err));
    return std::move(answers);
  };
  const bool withDetail =
      std::any_of(outcomes.begin(), outcomes.end(), [](const common::Outcome& o) { return o.detail.has_value(); });
  if (auto ready = prepareUpdate(withDetail); !ready) return everyOne(ready.error());
  bool begun = false;
  auto group = tryGroup(outcomes, answers, begun);
  if (group) return answers;
  // Only a transaction that had begun can fail for the size of the group or
  // for one outcome in it; one that could not begin (a lock held elsewhere,
  // a damaged file) fails alike for each outcome, and each retry would wait
  // out the lock again.
  if (!begun || outcomes.size() == 1) return everyOne(group.error());
  answers.clear();
  for (const common::Outcome& outcome : outcomes) {
    std::vector<util::Expected<void>> alone;
    auto single = tryGroup({&outcome, 1}, alone, begun);
    answers.push_back(single ? std::move(alone.front()) : util::Unexpected(std::move(single).error()));
  }
  return answers;
}

util::Expected<void> Service::prepareUpdate(bool withDetail) {
  RVX_TRY_ASSIGN(bool exists, common::IsDatabaseExists(databasePath_));
  if (!exists) return util::Unexpected(notInitializedError());
  if (!statements_) {
    // The statements need the tables: prepared once the schema was found.
    RVX_TRY_ASSIGN(bool whole, isSchemaExists());
    if (!whole) return util::Unexpected(notInitializedError());
    RVX_TRY(statements());
  }
  if (!state_) {
    RVX_TRY_ASSIGN(sqlite3 * db, conn());
    RVX_TRY_ASSIGN(auto prepared, util::Traced(StateWriter::Prepare(db, tracking_.rules)));
    state_.emplace(std::move(prepared));
  }
  if (!range_) {
    // Creates the table a store made before it lacks.
    RVX_TRY_ASSIGN(sqlite3 * db, conn());
    RVX_TRY_ASSIGN(auto prepared, util::Traced(RangeWriter::Prepare(db)));
    range_.emplace(std::move(prepared));
  }
  if (withDetail && !insight_) {
    // Creates the tables a store made before them lacks.
    RVX_TRY_ASSIGN(sqlite3 * db, conn());
    RVX_TRY_ASSIGN(auto prepared, util::Traced(InsightWriter::Prepare(db)));
    insight_.emplace(std::move(prepared));
  }
  return {};
}

util::Expected<std::optional<Transition>> Service::recordOutcome(const common::Outcome& outcome) {
  const common::Result& result = outcome.result;
  RVX_TRY(executeUpdate(*statements_, result));
  RVX_TRY(range_->Record(result));
  RVX_TRY_ASSIGN(std::optional<Transition> transition, state_->Record(result, causeOf(outcome), endOf(outcome)));
  if (outcome.detail && insight_) RVX_TRY(insight_->Record(result, *outcome.detail));
  return transition;
}

util::Expected<void> Service::tryGroup(std::span<const common::Outcome> outcomes,
                                       std::vector<util::Expected<void>>& answers, bool& begun) {
  auto group = recordGroup(outcomes, answers, begun);
  if (group || !util::Is(group.error(), util::sqlite::kFull) || !emptyLog()) return group;
  answers.clear();
  return recordGroup(outcomes, answers, begun);
}

util::Expected<void> Service::recordGroup(std::span<const common::Outcome> outcomes,
                                          std::vector<util::Expected<void>>& answers, bool& begun) {
  UpdateStatements& s = *statements_;
  sqlite3* db = sqlite3_db_handle(s.begin.Handle());
  const std::size_t first = answers.size();
  begun = false;
  RVX_TRY(s.begin.RunWith());
  begun = true;
  // Ends the transaction without keeping anything; `err` is the group's error.
  const auto abandon = [&](util::Error err) -> util::Expected<void> {
    if (sqlite3_get_autocommit(db) == 0) (void)s.rollback.RunWith();
    answers.resize(first);
    return util::Unexpected(std::move(err));
  };
  // The schema test runs inside the group's own transaction, which reads the
  // store anyway: a separate read would take and drop the locks of one more
  // transaction. Its answer is each outcome's, as it is, without a trace.
  auto whole = isSchemaExists();
  if (!whole || !*whole) {
    const util::Error answer = whole ? notInitializedError() : std::move(whole).error();
    (void)s.rollback.RunWith();
    answers.resize(first);
    answers.insert(answers.end(), outcomes.size(), util::Unexpected(answer));
    return {};
  }
  // Only committed outcomes changed their sites' states.
  std::vector<Transition> transitions;
  for (const common::Outcome& outcome : outcomes) {
    if (auto framed = s.savepoint.RunWith(); !framed) return abandon(std::move(framed).error());
    auto recorded = recordOutcome(outcome);
    if (recorded) {
      if (auto released = s.release.RunWith(); !released) return abandon(std::move(released).error());
      if (*recorded) transitions.push_back(std::move(**recorded));
      answers.emplace_back();
      continue;
    }
    // A full disk may have room once the log is emptied, and SQLite ends
    // the whole transaction on some errors: either is the group's.
    if (util::Is(recorded.error(), util::sqlite::kFull) || sqlite3_get_autocommit(db) != 0) {
      return abandon(std::move(recorded).error());
    }
    if (auto undone = s.rollbackTo.RunWith(); !undone) return abandon(std::move(undone).error());
    if (auto released = s.release.RunWith(); !released) return abandon(std::move(released).error());
    answers.push_back(util::Unexpected(util::Error::WithTrace(std::move(recorded).error())));
  }
  // A commit that failed (for example busy) leaves the transaction open;
  // abandon ends it so the connection's next BEGIN does not fail as nested.
  if (auto committed = s.commit.RunWith(); !committed) return abandon(std::move(committed).error());
  for (const Transition& transition : transitions) tracking_.sink->Publish(transition);
  return {};
}

bool Service::emptyLog() {
  sqlite3* db = sqlite3_db_handle(statements_->begin.Handle());
  int logFrames = -1;
  int copied = -1;
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &copied);
  return rc == SQLITE_OK;
}

}  // namespace dbservice
