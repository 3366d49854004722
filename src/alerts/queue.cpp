/*
 * Stores alerts and their deliveries in SQLite, one delivery row per destination, along with the
 * down sites, certificate warnings and host fault already reported. Open and OpenReadOnly run
 * setUp on a fresh connection, and only Open applies the schema. Add writes an alert and its
 * pending deliveries in one Tx. A sender then reads them with Due or NextDue and records each
 * attempt with MarkSent, MarkRetry or MarkFailed, all three through mark.
 */
#include "alerts/queue.hpp"

#include <sqlite3.h>

#include <chrono>
#include <utility>

namespace alerts {

namespace {

using util::sqlite::Stmt;

// Open runs this on every start, and each CREATE uses IF NOT EXISTS, so an existing file keeps its
// rows. The delivery key allows one row per alert and destination, and the index matches the
// filters of Due and NextDue. The CHECK on host_fault.one lets that table hold at most one row.
constexpr char kSchema[] = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA foreign_keys=ON;
CREATE TABLE IF NOT EXISTS alert (
  id INTEGER PRIMARY KEY,
  event TEXT NOT NULL,
  url TEXT NOT NULL,
  since INTEGER NOT NULL,
  cause TEXT NOT NULL,
  code INTEGER NOT NULL,
  host TEXT NOT NULL,
  server_id TEXT NOT NULL,
  reminder INTEGER NOT NULL,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS delivery (
  alert_id INTEGER NOT NULL REFERENCES alert(id) ON DELETE CASCADE,
  destination TEXT NOT NULL,
  state TEXT NOT NULL,
  due INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  first_attempt INTEGER,
  done_at INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (alert_id, destination)
);
CREATE INDEX IF NOT EXISTS delivery_due ON delivery (destination, state, due);
CREATE TABLE IF NOT EXISTS down_site (
  url TEXT PRIMARY KEY,
  since INTEGER NOT NULL,
  cause TEXT NOT NULL,
  code INTEGER NOT NULL,
  last_notice INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS certificate_warning (
  url TEXT NOT NULL,
  stage TEXT NOT NULL,
  expiry INTEGER NOT NULL,
  PRIMARY KEY (url, stage, expiry)
);
CREATE TABLE IF NOT EXISTS host_fault (
  one INTEGER PRIMARY KEY CHECK (one = 1),
  since INTEGER NOT NULL
);
)sql";

// The order is fixed: id is column 0 and readAlert reads columns 1 to 8, so Due and List read
// their own columns from 9 on.
constexpr std::string_view kAlertColumns =
    "alert.id, alert.event, alert.url, alert.since, alert.cause, alert.code, alert.host, alert.server_id, "
    "alert.reminder";

util::Expected<Alert> readAlert(const Stmt& stmt) {
  Alert a;
  RVX_TRY_ASSIGN(const std::string event, stmt.Text(1));
  // An event name that EventNamed does not know reads as Event::Test rather than failing the row.
  a.event = EventNamed(event).value_or(Event::Test);
  RVX_TRY_ASSIGN(a.url, stmt.Text(2));
  RVX_TRY_ASSIGN(a.since, stmt.Int(3));
  RVX_TRY_ASSIGN(a.cause, stmt.Text(4));
  RVX_TRY_ASSIGN(a.code, stmt.Int(5));
  RVX_TRY_ASSIGN(a.host, stmt.Text(6));
  RVX_TRY_ASSIGN(a.serverId, stmt.Text(7));
  RVX_TRY_ASSIGN(const std::int64_t reminder, stmt.Int(8));
  a.reminder = reminder != 0;
  return a;
}

// A group of row changes made whole or not at all.
class Tx {
 public:
  // BEGIN IMMEDIATE takes the write lock at once, so a second writer waits here, up to the busy
  // timeout, instead of failing halfway through.
  static util::Expected<Tx> Begin(sqlite3* db) {
    RVX_TRY(util::sqlite::Exec(db, "BEGIN IMMEDIATE"));
    return Tx(db);
  }
  Tx(Tx&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  // A Tx dropped without a successful Commit, as on any early return from RVX_TRY, rolls back
  // everything it covered.
  ~Tx() {
    if (db_ != nullptr) (void)util::sqlite::Exec(db_, "ROLLBACK");
  }
  util::Expected<void> Commit() {
    auto done = util::sqlite::Exec(db_, "COMMIT");
    // Only a successful COMMIT releases the handle, so after a failed one the destructor still
    // rolls back.
    if (done) db_ = nullptr;
    return done;
  }

 private:
  explicit Tx(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

util::Expected<void> setUp(sqlite3* db) {
  sqlite3_busy_timeout(db, 5000);
  // foreign_keys is set per connection, so it is set on every open; without it Prune's ON DELETE
  // CASCADE would leave delivery rows behind.
  return util::sqlite::Exec(db, "PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;");
}

}  // namespace

Millis NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

util::Expected<Queue> Queue::Open(const std::string& path) {
  RVX_TRY_ASSIGN(util::sqlite::Db db, util::sqlite::Open(path));
  RVX_TRY(setUp(db.get()));
  RVX_TRY(util::sqlite::Exec(db.get(), kSchema));
  return Queue(std::move(db));
}

// No schema is applied here, so the file must already hold the tables.
util::Expected<Queue> Queue::OpenReadOnly(const std::string& path) {
  RVX_TRY_ASSIGN(util::sqlite::Db db, util::sqlite::OpenReadOnly(path));
  RVX_TRY(setUp(db.get()));
  return Queue(std::move(db));
}

util::Expected<std::int64_t> Queue::Add(const Alert& alert, const std::vector<std::string>& destinations, Millis due) {
  RVX_TRY_ASSIGN(Tx tx, Tx::Begin(db_.get()));
  RVX_TRY_ASSIGN(Stmt insert, Stmt::Prepare(db_.get(),
                                            "INSERT INTO alert (event, url, since, cause, code, host, server_id, "
                                            "reminder, created) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
  RVX_TRY(insert.RunWith(EventName(alert.event), alert.url, alert.since, alert.cause, alert.code, alert.host,
                         alert.serverId, alert.reminder ? 1 : 0, NowMillis()));
  // This is read before the delivery inserts, because each of them also resets the last rowid.
  const std::int64_t id = sqlite3_last_insert_rowid(db_.get());
  RVX_TRY_ASSIGN(Stmt delivery, Stmt::Prepare(db_.get(),
                                              "INSERT INTO delivery (alert_id, destination, state, due) VALUES (?, ?, "
                                              "'pending', ?)"));
  // An empty list leaves an alert with no delivery, which the next Prune deletes. A repeated
  // destination breaks the (alert_id, destination) key, and the whole alert is rolled back.
  for (const std::string& destination : destinations) RVX_TRY(delivery.RunWith(id, destination, due));
  RVX_TRY(tx.Commit());
  return id;
}

util::Expected<void> Queue::Release(Millis now) {
  RVX_TRY_ASSIGN(Stmt stmt, Stmt::Prepare(db_.get(),
                                          "UPDATE delivery SET due = ? WHERE state = 'pending' AND "
                                          "attempts = 0 AND due > ?"));
  return stmt.RunWith(now, now);
}

util::Expected<std::vector<DueItem>> Queue::Due(std::string_view destination, Millis now, std::int64_t limit) {
  RVX_TRY_ASSIGN(Stmt stmt, Stmt::Prepare(db_.get(), std::string("SELECT ") + std::string(kAlertColumns) +
                                                         ", delivery.attempts, delivery.first_attempt FROM delivery "
                                                         "JOIN alert ON alert.id = delivery.alert_id WHERE "
                                                         "delivery.destination = ? AND delivery.state = 'pending' "
                                                         "AND delivery.due <= ? ORDER BY alert.id LIMIT ?"));
  // The values bind in order to destination, now and limit. Rows come oldest alert first, so a
  // limit of 10 takes the ten lowest due ids.
  RVX_TRY(stmt.BindAll(destination, now, limit));
  std::vector<DueItem> items;
  for (;;) {
    RVX_TRY_ASSIGN(const bool row, stmt.Step());
    if (!row) break;
    DueItem item;
    RVX_TRY_ASSIGN(item.id, stmt.Int(0));
    RVX_TRY_ASSIGN(item.alert, readAlert(stmt));
    RVX_TRY_ASSIGN(item.attempts, stmt.Int(9));
    // first_attempt stays NULL until the first attempt, which leaves firstAttempt empty.
    if (!stmt.IsNull(10)) {
      RVX_TRY_ASSIGN(item.firstAttempt, stmt.Int(10));
    }
    items.push_back(std::move(item));
  }
  return items;
}

util::Expected<std::optional<Millis>> Queue::NextDue(std::string_view destination) {
  RVX_TRY_ASSIGN(Stmt stmt, Stmt::Prepare(db_.get(),
                                          "SELECT min(due) FROM delivery WHERE destination = ? AND "
                                          "state = 'pending'"));
  RVX_TRY(stmt.BindAll(destination));
  RVX_TRY_ASSIGN(const bool row, stmt.Step());
  // min() gives one row even when nothing matches, holding NULL in that case. A pending row that
  // is not yet due still counts.
  if (!row || stmt.IsNull(0)) return std::optional<Millis>();
  RVX_TRY_ASSIGN(const Millis due, stmt.Int(0));
  return std::optional<Millis>(due);
}

// One transaction and one prepared statement cover all ids, so a batch is recorded whole or not at
// all. Values bind by position to $1 now, $2 due, $3 error, $4 id and $5 destination, which is why
// callers use numbered parameters and may repeat $1. An id with no matching row changes nothing
// and is not an error.
util::Expected<void> Queue::mark(std::string_view sql, std::string_view destination,
                                 const std::vector<std::int64_t>& ids, std::string_view error, Millis now, Millis due) {
  RVX_TRY_ASSIGN(Tx tx, Tx::Begin(db_.get()));
  RVX_TRY_ASSIGN(Stmt stmt, Stmt::Prepare(db_.get(), sql));
  for (const std::int64_t id : ids) RVX_TRY(stmt.RunWith(now, due, error, id, destination));
  return tx.Commit();
}

util::Expected<void> Queue::MarkSent(std::string_view destination, const std::vector<std::int64_t>& ids, Millis now) {
  // Both due and done_at become now. coalesce keeps an earlier first attempt, so a row retried at
  // 10:00 and sent at 10:10 keeps 10:00.
  return mark(
      "UPDATE delivery SET state = 'sent', done_at = $1, due = $2, last_error = $3, attempts = attempts + 1, "
      "first_attempt = coalesce(first_attempt, $1) WHERE alert_id = $4 AND destination = $5",
      destination, ids, "", now, now);
}

util::Expected<void> Queue::MarkRetry(std::string_view destination, const std::vector<std::int64_t>& ids,
                                      std::string_view error, Millis now, Millis due) {
  // The state is left alone, so a pending row comes back from Due once its new due time passes.
  return mark(
      "UPDATE delivery SET first_attempt = coalesce(first_attempt, $1), due = $2, last_error = $3, attempts = "
      "attempts + 1 WHERE alert_id = $4 AND destination = $5",
      destination, ids, error, now, due);
}

util::Expected<void> Queue::MarkFailed(std::string_view destination, const std::vector<std::int64_t>& ids,
                                       std::string_view error, Millis now) {
  // This works like MarkSent, except that the state becomes failed and the error is kept for List.
  return mark(
      "UPDATE delivery SET state = 'failed', done_at = $1, due = $2, last_error = $3, attempts = attempts + 1, "
      "first_attempt = coalesce(first_attempt, $1) WHERE alert_id = $4 AND destination = $5",
      destination, ids, error, now, now);
}

util::Expected<std::vector<QueueEntry>> Queue::List(Millis sentSince) {
  // Unsent rows are listed at any age, and sent rows only when done_at is at least sentSince.
  // Order is newest alert first, then destination.
  RVX_TRY_ASSIGN(Stmt stmt, Stmt::Prepare(db_.get(), std::string("SELECT ") + std::string(kAlertColumns) +
                                                         ", delivery.destination, delivery.state, delivery.attempts, "
                                                         "delivery.due, delivery.done_at, delivery.last_error FROM "
                                                         "delivery JOIN alert ON alert.id = delivery.alert_id WHERE "
                                                         "delivery.state <> 'sent' OR delivery.done_at >= ? ORDER BY "
                                                         "alert.id DESC, delivery.destination"));
  RVX_TRY(stmt.BindAll(sentSince));
  std::vector<QueueEntry> entries;
  for (;;) {
    RVX_TRY_ASSIGN(const bool row, stmt.Step());
    if (!row) break;
    QueueEntry e;
    RVX_TRY_ASSIGN(e.id, stmt.Int(0));
    RVX_TRY_ASSIGN(e.alert, readAlert(stmt));
    RVX_TRY_ASSIGN(e.destination, stmt.Text(9));
    RVX_TRY_ASSIGN(e.state, stmt.Text(10));
    RVX_TRY_ASSIGN(e.attempts, stmt.Int(11));
    RVX_TRY_ASSIGN(e.due, stmt.Int(12));
    RVX_TRY_ASSIGN(e.doneAt, stmt.Int(13));
    RVX_TRY_ASSIGN(e.lastError, stmt.Text(14));
    entries.push_back(std::move(e));
  }
  return entries;
}

util::Expected<void> Queue::Prune(Millis before) {
  // An alert is deleted when no delivery is pending and none finished at or after before. Failed
  // rows count as finished.
  RVX_TRY_ASSIGN(Stmt stmt, Stmt::Prepare(db_.get(),
                                          "DELETE FROM alert WHERE NOT EXISTS (SELECT 1 FROM delivery "
                                          "WHERE delivery.alert_id = alert.id AND (delivery.state = "
                                          "'pending' OR delivery.done_at >= ?))"));
  return stmt.RunWith(before);
}

util::Expected<void> Queue::SetDown(const DownSite& site) {
  // The url is the key, so a new record replaces the site's earlier one whole.
  RVX_TRY_ASSIGN(Stmt stmt, Stmt::Prepare(db_.get(),
                                          "INSERT OR REPLACE INTO down_site (url, since, cause, code, "
                                          "last_notice) VALUES (?, ?, ?, ?, ?)"));
  return stmt.RunWith(site.url, site.since, site.cause, site.code, site.lastNotice);
}

util::Expected<void> Queue::ClearDown(std::string_view url) {
  RVX_TRY_ASSIGN(Stmt stmt, Stmt::Prepare(db_.get(), "DELETE FROM down_site WHERE url = ?"));
  return stmt.RunWith(url);
}

util::Expected<std::vector<DownSite>> Queue::DownSites() {
  RVX_TRY_ASSIGN(Stmt stmt, Stmt::Prepare(db_.get(),
                                          "SELECT url, since, cause, code, last_notice FROM down_site "
                                          "ORDER BY since, url"));
  std::vector<DownSite> sites;
  for (;;) {
    RVX_TRY_ASSIGN(const bool row, stmt.Step());
    if (!row) break;
    DownSite s;
    RVX_TRY_ASSIGN(s.url, stmt.Text(0));
    RVX_TRY_ASSIGN(s.since, stmt.Int(1));
    RVX_TRY_ASSIGN(s.cause, stmt.Text(2));
    RVX_TRY_ASSIGN(s.code, stmt.Int(3));
    RVX_TRY_ASSIGN(s.lastNotice, stmt.Int(4));
    sites.push_back(std::move(s));
  }
  return sites;
}

util::Expected<void> Queue::Noticed(std::string_view url, Millis at) {
  // A url with no row changes nothing.
  RVX_TRY_ASSIGN(Stmt stmt, Stmt::Prepare(db_.get(), "UPDATE down_site SET last_notice = ? WHERE url = ?"));
  return stmt.RunWith(at, url);
}

util::Expected<bool> Queue::WasWarned(std::string_view url, std::string_view stage, std::int64_t expiry) {
  // The three values form the whole primary key, so the count is 0 or 1. A renewed certificate has
  // a new expiry, so it can be warned of again.
  RVX_TRY_ASSIGN(Stmt stmt, Stmt::Prepare(db_.get(),
                                          "SELECT count(*) FROM certificate_warning WHERE url = ? AND "
                                          "stage = ? AND expiry = ?"));
  RVX_TRY_ASSIGN(const std::int64_t n, stmt.QueryIntWith(url, stage, expiry));
  return n > 0;
}

util::Expected<void> Queue::Warned(std::string_view url, std::string_view stage, std::int64_t expiry) {
  // OR IGNORE makes a repeated warning a no-op.
  RVX_TRY_ASSIGN(Stmt stmt, Stmt::Prepare(db_.get(),
                                          "INSERT OR IGNORE INTO certificate_warning (url, stage, "
                                          "expiry) VALUES (?, ?, ?)"));
  return stmt.RunWith(url, stage, expiry);
}

util::Expected<std::optional<std::int64_t>> Queue::HostFault() {
  RVX_TRY_ASSIGN(Stmt stmt, Stmt::Prepare(db_.get(), "SELECT since FROM host_fault"));
  // The table holds at most one row, so one Step is enough.
  RVX_TRY_ASSIGN(const bool row, stmt.Step());
  if (!row) return std::optional<std::int64_t>();
  RVX_TRY_ASSIGN(const std::int64_t since, stmt.Int(0));
  return std::optional<std::int64_t>(since);
}

util::Expected<void> Queue::SetHostFault(std::optional<std::int64_t> since) {
  // An empty since deletes the row. Any value replaces row 1.
  if (!since) return util::sqlite::Exec(db_.get(), "DELETE FROM host_fault");
  RVX_TRY_ASSIGN(Stmt stmt, Stmt::Prepare(db_.get(), "INSERT OR REPLACE INTO host_fault (one, since) VALUES (1, ?)"));
  return stmt.RunWith(*since);
}

}  // namespace alerts
