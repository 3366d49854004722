#pragma once

// Package-internal parts of the statistics store, shared by its source files
// and its tests. Nothing outside dbservice includes this header.

#include "dbservice/insightrecord.hpp"
#include "dbservice/latencyrange.hpp"
#include "dbservice/service.hpp"
#include "dbservice/staterecord.hpp"
#include "util/sqlite.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dbservice {

// "database is not initialized": the store has no file or no schema.
util::Error notInitializedError();
// "n must be > 0": a report query was asked for fewer than one entry.
util::Error badTopNumberError();

// Runs `fn` inside one transaction on `db`. A failing BEGIN is returned
// unchanged and fn does not run. When fn fails the transaction is rolled
// back and fn's error returned; when the rollback fails too, the error reads
// "<rollback error>: <fn error>". Otherwise the commit's result. fn must use
// only the connection it is given.
util::Expected<void> withTx(sqlite3* db, const std::function<util::Expected<void>(sqlite3*)>& fn);

// The statements of the update path, prepared once per open connection and
// reused by every update (each use resets its statement).
struct UpdateStatements {
  util::sqlite::Stmt begin;
  util::sqlite::Stmt commit;
  util::sqlite::Stmt rollback;
  // The frame of one outcome inside its group's transaction.
  util::sqlite::Stmt savepoint;
  util::sqlite::Stmt release;
  util::sqlite::Stmt rollbackTo;
  util::sqlite::Stmt undone;
  util::sqlite::Stmt failed;
  util::sqlite::Stmt kind;
  util::sqlite::Stmt codeKind;
  util::sqlite::Stmt link;
  util::sqlite::Stmt success;

  // Prepares them all on `db`, whose schema must exist.
  static util::Expected<UpdateStatements> Prepare(sqlite3* db);
};

// The statements of one statistic update, run inside the caller's transaction.
util::Expected<void> executeUpdate(UpdateStatements& s, const common::Result& r);

// The one implementation of DBService. A mutex stands for the pool of one
// connection: every statement or transaction takes it, and none is held
// while another is started.
class Service final : public DBService {
 public:
  Service(util::sqlite::Db db, std::string databasePath, StateTracking tracking);

  util::Expected<void> Close() override;
  util::Expected<common::SummaryReport> GetSummaryReport() override;
  util::Expected<std::vector<common::DurationReport>> GetTopDurationReports(std::int64_t n) override;
  util::Expected<std::vector<common::ErrorReport>> GetTopErrorReports(std::int64_t n) override;
  util::Expected<std::vector<std::string>> GetUrls() override;
  util::Expected<void> Init(const std::vector<std::string>& urls) override;
  util::Expected<void> InitFrom(const UrlSource& source) override;
  util::Expected<bool> IsInitialized() override;
  std::vector<util::Expected<void>> UpdateStatistics(std::span<const common::Outcome> outcomes) override;

 private:
  // The functions below expect mu_ to be held.

  // The open connection, or an error after Close.
  util::Expected<sqlite3*> conn();
  util::Expected<bool> isInitialized();
  util::Expected<bool> isSchemaExists();

  // Sizes the connection's page cache and checkpoints for writing.
  util::Expected<void> writerSettings();
  // The update path's statements, prepared at the first update.
  util::Expected<UpdateStatements*> statements();
  // The update path's statements, the state's, and the insight's when `withDetail`; the
  // error is "database is not initialized" for a store without its file or
  // schema.
  util::Expected<void> prepareUpdate(bool withDetail);
  // Everything one outcome writes (counters, kind, state, insight, latency range), run
  // inside the outcome's own savepoint: what it adds is kept or rolled back
  // whole with it. A write that belongs to the outcome goes here. Gives the
  // transition of the site's state it made, if any.
  util::Expected<std::optional<Transition>> recordOutcome(const common::Outcome& outcome);
  // The group in one transaction, an answer per outcome appended to
  // `answers`. An error says the transaction was not committed, and nothing
  // of the group was kept; `begun` tells whether it had begun.
  util::Expected<void> recordGroup(std::span<const common::Outcome> outcomes,
                                   std::vector<util::Expected<void>>& answers, bool& begun);
  // recordGroup, tried once more after emptying the log when the disk was full.
  util::Expected<void> tryGroup(std::span<const common::Outcome> outcomes, std::vector<util::Expected<void>>& answers,
                                bool& begun);
  // Copies the log into the store and truncates it, giving its disk space
  // back; false when another connection's read keeps it from doing so.
  bool emptyLog();

  std::mutex mu_;
  util::sqlite::Db db_;
  const std::string databasePath_;
  const std::string tableName_ = "stats";
  // After db_: finalised before the connection closes.
  std::optional<util::sqlite::Stmt> schemaVersion_;
  std::optional<UpdateStatements> statements_;
  std::optional<InsightWriter> insight_;
  std::optional<RangeWriter> range_;
  std::optional<StateWriter> state_;
  const StateTracking tracking_;
  // The schema version at which the schema was last found whole, so the
  // initialisation test looks the tables up again only after a change.
  std::optional<std::int64_t> wholeAt_;
};

}  // namespace dbservice
