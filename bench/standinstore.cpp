#include "standinstore.hpp"

#include "dbservice/statustext.hpp"
#include "util/sqlite.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace bench {

namespace {

using util::sqlite::Stmt;

// These are all the statements a group needs, prepared on one connection. CountersOnly keeps them
// in an optional, so Close can drop them before the connection.
struct Statements {
  Stmt begin, commit, rollback, savepoint, release, rollbackTo, undone, failed, kind, codeKind, link, success;
};

// The counters' statements as the store prepares them.
util::Expected<Statements> prepare(sqlite3* db) {
  const auto stmt = [db](const char* sql) { return Stmt::Prepare(db, sql); };
  RVX_TRY_ASSIGN(Stmt begin, stmt("BEGIN IMMEDIATE;"));
  RVX_TRY_ASSIGN(Stmt commit, stmt("COMMIT;"));
  RVX_TRY_ASSIGN(Stmt rollback, stmt("ROLLBACK;"));
  RVX_TRY_ASSIGN(Stmt savepoint, stmt("SAVEPOINT outcome;"));
  RVX_TRY_ASSIGN(Stmt release, stmt("RELEASE outcome;"));
  RVX_TRY_ASSIGN(Stmt rollbackTo, stmt("ROLLBACK TO outcome;"));
  RVX_TRY_ASSIGN(Stmt undone, stmt("UPDATE stats SET count_undone = count_undone + 1 WHERE url = $1;"));
  RVX_TRY_ASSIGN(Stmt failed, stmt("UPDATE stats SET count_failed = count_failed + 1 WHERE url = $1;"));
  RVX_TRY_ASSIGN(Stmt kind, stmt("INSERT OR IGNORE INTO error(code, description) VALUES (?, ?);"));
  RVX_TRY_ASSIGN(Stmt codeKind, stmt("INSERT OR IGNORE INTO error(code, description) VALUES ($1, CAST($1 AS TEXT));"));
  // Both ids come from subqueries on the URL and on the code. The URL's stats row must already
  // exist, and the code's error row is inserted just before this runs.
  RVX_TRY_ASSIGN(Stmt link, stmt("INSERT OR IGNORE INTO stats_error(stats_id, error_id) VALUES ("
                                 "(SELECT stats.id AS stats_id FROM stats WHERE stats.url = ?), "
                                 "(SELECT error.id AS error_id FROM error WHERE error.code = ?));"));
  // SQLite evaluates every right-hand side against the old row, so average_time uses the
  // pre-update values. With overall 3000, count 2 and $1 = 600, it becomes (3000 + 600) / 3 =
  // 1200.
  RVX_TRY_ASSIGN(Stmt success, stmt("UPDATE stats SET count_successful = count_successful + 1, "
                                    "overall_requests_time = overall_requests_time + $1, "
                                    "average_time = (overall_requests_time + $1) / (count_successful + 1) "
                                    "WHERE url = $2;"));
  return Statements{std::move(begin),   std::move(commit),     std::move(rollback), std::move(savepoint),
                    std::move(release), std::move(rollbackTo), std::move(undone),   std::move(failed),
                    std::move(kind),    std::move(codeKind),   std::move(link),     std::move(success)};
}

// A result that is not Done counts as undone. A result with an error bumps count_failed, makes
// sure an error row exists for its code and links that row to the URL. Anything else is a success.
util::Expected<void> counters(Statements& s, const common::Result& r) {
  if (!r.Done) return s.undone.RunWith(r.URL);
  if (r.HasError) {
    RVX_TRY(s.failed.RunWith(r.URL));
    RVX_TRY(s.kind.RunWith(r.StatusCode, dbservice::StoredStatusText(r.Status)));
    RVX_TRY(s.codeKind.RunWith(r.StatusCode));
    return s.link.RunWith(r.URL, r.StatusCode);
  }
  // Duration is divided by 1000 before it is added, so the 400'000 of a probe adds 400.
  return s.success.RunWith(r.Duration / 1000, r.URL);
}

util::Error unsupported() { return util::Error::New("not in the benchmark's stand-in store"); }

class CountersOnly final : public dbservice::DBService {
 public:
  // Only keeps the path; nothing is opened until the first UpdateStatistics.
  explicit CountersOnly(std::string path) : path_(std::move(path)) {}

  util::Expected<void> Close() override {
    // The statements go before the connection they were prepared on. After Close, statements_ is
    // empty, so a later UpdateStatistics opens the store again. Closing a store that was never
    // opened succeeds.
    statements_.reset();
    if (!db_) return {};
    return util::sqlite::Close(std::move(db_));
  }
  util::Expected<common::SummaryReport> GetSummaryReport() override { return util::Unexpected(unsupported()); }
  util::Expected<std::vector<common::DurationReport>> GetTopDurationReports(std::int64_t) override {
    return util::Unexpected(unsupported());
  }
  util::Expected<std::vector<common::ErrorReport>> GetTopErrorReports(std::int64_t) override {
    return util::Unexpected(unsupported());
  }
  util::Expected<std::vector<std::string>> GetUrls() override { return util::Unexpected(unsupported()); }
  util::Expected<void> Init(const std::vector<std::string>&) override { return util::Unexpected(unsupported()); }
  util::Expected<void> InitFrom(const dbservice::UrlSource&) override { return util::Unexpected(unsupported()); }
  util::Expected<bool> IsInitialized() override { return util::Unexpected(unsupported()); }

  // Gives one answer per outcome. If the group itself fails (opening, BEGIN, a savepoint step or
  // COMMIT), every answer is replaced by that error. For example, a COMMIT failure after three
  // kept outcomes gives three copies of the commit error.
  std::vector<util::Expected<void>> UpdateStatistics(std::span<const common::Outcome> outcomes) override {
    std::vector<util::Expected<void>> answers;
    auto group = record(outcomes, answers);
    if (!group) answers.assign(outcomes.size(), util::Unexpected(group.error()));
    return answers;
  }

 private:
  util::Expected<void> open() {
    if (statements_) return {};
    RVX_TRY_ASSIGN(db_, util::sqlite::Open(path_));
    // The store's own connection settings (dbservice::New and its writer's).
    RVX_TRY(util::sqlite::Exec(db_.get(), "PRAGMA foreign_keys = ON;"));
    RVX_TRY(util::sqlite::Exec(db_.get(), "PRAGMA journal_mode=WAL;"));
    RVX_TRY(util::sqlite::Exec(db_.get(), "PRAGMA synchronous=NORMAL;"));
    RVX_TRY(util::sqlite::Exec(db_.get(), "PRAGMA cache_size=-256;"));
    RVX_TRY_ASSIGN(auto prepared, prepare(db_.get()));
    statements_.emplace(std::move(prepared));
    return {};
  }

  util::Expected<void> record(std::span<const common::Outcome> outcomes, std::vector<util::Expected<void>>& answers) {
    RVX_TRY(open());
    Statements& s = *statements_;
    // BEGIN IMMEDIATE takes the write lock at once, rather than on the group's first write.
    RVX_TRY(s.begin.RunWith());
    for (const common::Outcome& o : outcomes) {
      RVX_TRY(s.savepoint.RunWith());
      // A failed outcome is rolled back to its savepoint, which undoes whichever of its statements
      // did run. The transaction and the other outcomes go on, and the error becomes that
      // outcome's answer.
      auto kept = counters(s, o.result);
      if (!kept) RVX_TRY(s.rollbackTo.RunWith());
      // RELEASE runs in both cases, so the savepoints do not nest across outcomes.
      RVX_TRY(s.release.RunWith());
      answers.push_back(std::move(kept));
    }
    // On a failed COMMIT the transaction is rolled back, and that rollback's own result is
    // ignored, so the next group starts outside a transaction.
    if (auto committed = s.commit.RunWith(); !committed) {
      (void)s.rollback.RunWith();
      return committed;
    }
    return {};
  }

  std::string path_;
  util::sqlite::Db db_;
  // Empty until open succeeds and again after Close; it also marks whether the connection is
  // ready.
  std::optional<Statements> statements_;
};

}  // namespace

std::unique_ptr<dbservice::DBService> CountersOnlyStore(const std::string& path) {
  return std::make_unique<CountersOnly>(path);
}

}  // namespace bench
