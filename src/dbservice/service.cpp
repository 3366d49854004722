#include "common/helpers.hpp"
#include "dbservice/internal.hpp"
#include "dbservice/logbound.hpp"

namespace dbservice {

namespace {

constexpr const char kSchema[] = R"(
CREATE TABLE stats (
  id INTEGER PRIMARY KEY,
  url VARCHAR,
  overall_requests_time INTEGER DEFAULT 0,
  count_successful INTEGER DEFAULT 0,
  count_failed INTEGER DEFAULT 0,
  count_undone INTEGER DEFAULT 0,
  average_time INTEGER DEFAULT 0
);
CREATE UNIQUE INDEX stats_url_index ON stats(url);
CREATE TABLE error (
  id INTEGER PRIMARY KEY,
  code INTEGER,
  description VARCHAR
);
CREATE UNIQUE INDEX errors_description_index ON error(description);
CREATE UNIQUE INDEX errors_code_index ON error(code);
CREATE TABLE stats_error (
  stats_id INTEGER,
  error_id INTEGER,
  FOREIGN KEY (stats_id) REFERENCES stats(id) ON DELETE CASCADE,
  FOREIGN KEY (error_id) REFERENCES error(id) ON DELETE CASCADE,
  PRIMARY KEY (stats_id, error_id)
);
)";

constexpr int kBusyTimeoutMs = 5000;

util::Expected<std::int64_t> countMaster(sqlite3* db, const char* sql, const std::string& name) {
  RVX_TRY_ASSIGN(auto stmt, util::sqlite::Stmt::Prepare(db, sql));
  RVX_TRY(stmt.BindAll(name));
  RVX_TRY_ASSIGN(bool row, stmt.Step());
  if (!row) return util::Unexpected(util::Error::New("no count returned"));
  return stmt.Int(0);
}

}  // namespace

util::Error notInitializedError() { return util::Error::Plain("database is not initialized", kNotInitialized); }

util::Error badTopNumberError() { return util::Error::Plain("n must be > 0", kBadTopNumber); }

util::Expected<void> withTx(sqlite3* db, const std::function<util::Expected<void>(sqlite3*)>& fn) {
  RVX_TRY(util::sqlite::Exec(db, "BEGIN"));
  auto result = fn(db);
  if (!result) {
    auto rollback = util::sqlite::Exec(db, "ROLLBACK");
    if (!rollback) return util::Unexpected(util::Error::Wrap(std::move(result).error(), rollback.error().Message()));
    return result;
  }
  auto commit = util::sqlite::Exec(db, "COMMIT");
  // A commit that failed (for example busy) leaves the transaction open; end
  // it so the connection's next BEGIN does not fail as nested.
  if (!commit && sqlite3_get_autocommit(db) == 0) (void)util::sqlite::Exec(db, "ROLLBACK");
  return commit;
}

util::Expected<std::unique_ptr<DBService>> New(const std::string& path) { return New(path, StateTracking{}); }

util::Expected<std::unique_ptr<DBService>> New(const std::string& path, const StateTracking& tracking) {
  RVX_TRY_ASSIGN(util::sqlite::Db db, util::sqlite::Open(path));
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  // Foreign keys are a per-connection setting; WAL lasts in the file and lets
  // a reader in another process go on while the daemon writes.
  RVX_TRY(util::sqlite::Exec(db.get(), "PRAGMA foreign_keys = ON;"));
  RVX_TRY(util::sqlite::Exec(db.get(), "PRAGMA journal_mode=WAL;"));
  // In WAL mode a commit then only appends to the log, and the log is synced
  // at each checkpoint: a crash still never damages the store, and a power
  // cut loses at most the outcomes since the last checkpoint. A sync per
  // outcome would load the disk of the very server that is watched.
  RVX_TRY(util::sqlite::Exec(db.get(), "PRAGMA synchronous=NORMAL;"));
  return std::unique_ptr<DBService>(std::make_unique<Service>(std::move(db), path, tracking));
}

Service::Service(util::sqlite::Db db, std::string databasePath, StateTracking tracking)
    : db_(std::move(db)), databasePath_(std::move(databasePath)), tracking_(tracking) {}

util::Expected<sqlite3*> Service::conn() {
  if (!db_) return util::Unexpected(util::Error::New("database is closed"));
  return db_.get();
}

util::Expected<void> Service::Close() {
  std::lock_guard lock(mu_);
  if (!db_) return {};
  statements_.reset();
  insight_.reset();
  range_.reset();
  state_.reset();
  schemaVersion_.reset();
  wholeAt_.reset();
  return util::sqlite::Close(std::move(db_));
}

util::Expected<void> Service::writerSettings() {
  RVX_TRY_ASSIGN(sqlite3 * db, conn());
  // A write touches one row's page and the index path to it, and every page
  // it changed stays in the log and the system's file cache: a few pages
  // are enough, where SQLite's default 2 MiB would be most of the daemon's
  // own memory. Readers keep the default, which their sorts use.
  RVX_TRY(util::Traced(util::sqlite::Exec(db, "PRAGMA cache_size=-256;")));
  // A checkpoint writes back every page changed since the last one and syncs
  // the disk twice; the outcomes of a run are committed in groups, a few
  // pages of log each, so a checkpoint every few thousand outcomes keeps the
  // log small (logbound.hpp).
  return BoundLog(db, databasePath_);
}

util::Expected<UpdateStatements*> Service::statements() {
  if (!statements_) {
    RVX_TRY(writerSettings());
    RVX_TRY_ASSIGN(sqlite3 * db, conn());
    RVX_TRY_ASSIGN(auto prepared, util::Traced(UpdateStatements::Prepare(db)));
    statements_.emplace(std::move(prepared));
  }
  return &*statements_;
}

util::Expected<bool> Service::IsInitialized() {
  std::lock_guard lock(mu_);
  return isInitialized();
}

util::Expected<bool> Service::isInitialized() {
  RVX_TRY_ASSIGN(bool exists, common::IsDatabaseExists(databasePath_));
  if (!exists) return false;
  return isSchemaExists();
}

util::Expected<bool> Service::isSchemaExists() {
  RVX_TRY_ASSIGN(sqlite3 * db, conn());
  // Nothing but a change of the schema can change the answer, and the
  // schema version tells one in a single cheap read.
  if (!schemaVersion_) {
    RVX_TRY_ASSIGN(auto prepared, util::Traced(util::sqlite::Stmt::Prepare(db, "PRAGMA schema_version;")));
    schemaVersion_.emplace(std::move(prepared));
  }
  RVX_TRY_ASSIGN(const std::int64_t version, util::Traced(schemaVersion_->QueryIntWith()));
  if (wholeAt_ == version) return true;
  wholeAt_.reset();
  for (const std::string& table : {tableName_, std::string("error"), std::string("stats_error")}) {
    RVX_TRY_ASSIGN(
        const std::int64_t count,
        util::Traced(countMaster(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?;", table)));
    if (count == 0) return false;
  }
  RVX_TRY_ASSIGN(const std::int64_t count,
                 util::Traced(countMaster(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?;",
                                          "stats_url_index")));
  if (count == 0) return false;
  wholeAt_ = version;
  return true;
}

util::Expected<void> Service::Init(const std::vector<std::string>& urls) {
  return InitFrom([&urls](const UrlSink& add) -> util::Expected<void> {
    for (const std::string& url : urls) RVX_TRY(add(url));
    return {};
  });
}

util::Expected<void> Service::InitFrom(const UrlSource& source) {
  // Held for the whole call so two initialisations cannot interleave.
  std::lock_guard lock(mu_);
  RVX_TRY_ASSIGN(bool initialized, isInitialized());
  if (initialized) return {};
  RVX_TRY(writerSettings());
  RVX_TRY_ASSIGN(sqlite3 * db, conn());
  auto filled = withTx(db, [&](sqlite3* tx) -> util::Expected<void> {
    RVX_TRY_ASSIGN(bool schema, isSchemaExists());
    if (!schema) {
      RVX_TRY(util::sqlite::Exec(tx, kSchema));
      RVX_TRY(createInsightTables(tx));
      RVX_TRY(createStateTable(tx));
    }
    // The table is new, so the only rows a URL can meet are those of its own
    // earlier occurrences: ignoring them keeps the first, without a set of
    // every URL seen.
    RVX_TRY_ASSIGN(auto insert, util::sqlite::Stmt::Prepare(tx, "INSERT OR IGNORE INTO stats(url) VALUES (?);"));
    return source([&insert](const std::string& url) { return insert.RunWith(url); });
  });
  return util::Traced(std::move(filled));
}

}  // namespace dbservice
