/*
 * Keeps each site's current state in site_state and moves it on one outcome at a time.
 * StateWriter::Prepare creates the table when it is missing, prepares a lookup and an upsert on
 * the caller's connection, and raises each rule below 1 to 1. Record then takes a done outcome,
 * reads the URL's stats id and current state row, moves the two runs, the state and its start by
 * the rules, writes the whole row back and gives a Transition when the state changed. As it runs
 * on the caller's transaction, the row is kept or rolled back together with the outcome.
 */
#include "dbservice/staterecord.hpp"

#include <algorithm>
#include <string>

namespace dbservice {

namespace {

using util::sqlite::Stmt;

// Instants are seconds since the epoch. One row per site that has had an
// outcome, keyed by stats.id; a site without a row has not been probed.
// One of the two runs is always 0: the outcomes equal to the last one in a
// row, and streak_since the first of them.
constexpr const char kStateSchema[] = R"(
CREATE TABLE IF NOT EXISTS site_state (
  stats_id INTEGER PRIMARY KEY,
  state VARCHAR NOT NULL,
  since INTEGER,
  consecutive_failed INTEGER NOT NULL DEFAULT 0,
  consecutive_successful INTEGER NOT NULL DEFAULT 0,
  streak_since INTEGER NOT NULL,
  last_success_at INTEGER,
  last_outcome_at INTEGER NOT NULL,
  last_cause VARCHAR NOT NULL,
  last_code INTEGER NOT NULL
);
)";

// The LEFT JOIN yields the stats id even for a URL without a state row, with NULL state columns; a
// URL missing from stats yields no row at all.
constexpr const char kLookup[] =
    "SELECT s.id, st.state, st.since, st.consecutive_failed, st.consecutive_successful, st.streak_since, "
    "st.last_success_at FROM stats s LEFT JOIN site_state st ON st.stats_id = s.id WHERE s.url = ?;";

// Replaces on the primary key stats_id: a site's first outcome inserts its row and every later one
// overwrites it.
constexpr const char kStore[] =
    "INSERT OR REPLACE INTO site_state(stats_id, state, since, consecutive_failed, consecutive_successful, "
    "streak_since, last_success_at, last_outcome_at, last_cause, last_code) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10);";

// Only the columns Record needs to work out the next state; the last outcome's columns are
// overwritten on every outcome and are never read.
struct Row {
  SiteState state = SiteState::Unknown;
  std::optional<std::int64_t> since;
  std::int64_t failed = 0;
  std::int64_t successful = 0;
  std::int64_t streakSince = 0;
  std::optional<std::int64_t> lastSuccess;
};

std::optional<std::int64_t> optionalInt(const Stmt& stmt, int column) {
  if (stmt.IsNull(column)) return std::nullopt;
  auto value = stmt.Int(column);
  return value ? std::optional(*value) : std::nullopt;
}

struct Site {
  std::int64_t id = 0;
  Row row;  // a default row for a site not probed yet
};

util::Expected<std::optional<Site>> siteOf(Stmt& stmt, const std::string& url) {
  // Reset first, so the statement can run again after the previous outcome's lookup.
  stmt.Reset();
  // The body is a lambda so that the reset after it runs on every way out, the error returns
  // included.
  auto site = [&]() -> util::Expected<std::optional<Site>> {
    RVX_TRY(stmt.BindAll(url));
    RVX_TRY_ASSIGN(bool found, stmt.Step());
    if (!found) return std::nullopt;
    Site s;
    RVX_TRY_ASSIGN(s.id, stmt.Int(0));
    // A NULL state means the site has no site_state row yet: it keeps the default Row, Unknown
    // with both runs at 0.
    if (stmt.IsNull(1)) return s;
    RVX_TRY_ASSIGN(std::string key, stmt.Text(1));
    // A stored key that is not recognised reads as Unknown.
    s.row.state = StateFromKey(key).value_or(SiteState::Unknown);
    s.row.since = optionalInt(stmt, 2);
    s.row.failed = optionalInt(stmt, 3).value_or(0);
    s.row.successful = optionalInt(stmt, 4).value_or(0);
    s.row.streakSince = optionalInt(stmt, 5).value_or(0);
    s.row.lastSuccess = optionalInt(stmt, 6);
    return s;
  }();
  // Holds no read lock between outcomes.
  sqlite3_reset(stmt.Handle());
  return site;
}

}  // namespace

util::Expected<void> createStateTable(sqlite3* db) { return util::sqlite::Exec(db, kStateSchema); }

util::Expected<StateWriter> StateWriter::Prepare(sqlite3* db, StateRules rules) {
  RVX_TRY(util::Traced(createStateTable(db)));
  RVX_TRY_ASSIGN(Stmt lookup, Stmt::Prepare(db, kLookup));
  RVX_TRY_ASSIGN(Stmt store, Stmt::Prepare(db, kStore));
  // A rule of 0 or below becomes 1, so one outcome is then enough for the change.
  rules.downAfter = std::max(rules.downAfter, 1);
  rules.upAfter = std::max(rules.upAfter, 1);
  return StateWriter(std::move(lookup), std::move(store), rules);
}

util::Expected<std::optional<Transition>> StateWriter::Record(const common::Result& r, common::Cause cause,
                                                              std::int64_t at) {
  // An undone probe is no outcome of the site: nothing is read or written.
  if (!r.Done) return std::nullopt;
  RVX_TRY_ASSIGN(auto site, siteOf(lookup_, r.URL));
  // A URL that has no row in stats has no state to move.
  if (!site) return std::nullopt;
  Row& row = site->row;
  const SiteState before = row.state;
  const bool success = !r.HasError;
  if (success) {
    // streakSince marks the first outcome of a new run. With downAfter 2, a site that is up and
    // fails at 100 and then at 160 gets streakSince 100 and failed 1 at first, and stays up; at
    // 160 failed is 2, so it goes down with since 100.
    if (row.successful == 0) row.streakSince = at;
    ++row.successful;
    row.failed = 0;
    row.lastSuccess = at;
    // With upAfter 1, an Unknown site goes up on its very first success.
    if (row.state != SiteState::Up && row.successful >= rules_.upAfter) row.state = SiteState::Up;
  } else {
    if (row.failed == 0) row.streakSince = at;
    ++row.failed;
    row.successful = 0;
    if (row.state != SiteState::Down && row.failed >= rules_.downAfter) row.state = SiteState::Down;
  }
  // since moves only on a change; otherwise it keeps the start of the state the site is already
  // in.
  if (row.state != before) row.since = row.streakSince;
  const common::Cause lastCause = success ? common::Cause::None : cause;
  // Written for every done outcome, changed or not, since the runs and the last outcome move each
  // time.
  RVX_TRY(util::Traced(store_.RunWith(site->id, std::string(StateKey(row.state)), row.since, row.failed, row.successful,
                                      row.streakSince, row.lastSuccess, at, std::string(common::CauseKey(lastCause)),
                                      r.StatusCode)));
  if (row.state == before) return std::nullopt;
  return Transition{.url = r.URL,
                    .from = before,
                    .to = row.state,
                    .since = row.streakSince,
                    .cause = lastCause,
                    .code = r.StatusCode};
}

}  // namespace dbservice
