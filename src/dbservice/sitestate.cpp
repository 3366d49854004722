/*
 * Maps each site state to the key stored in site_state and back, gives the sink that drops
 * transitions, and copies site states from one day's store into the next. CarryState opens the
 * previous store read-only and, when it has a site_state table, steps through its rows joined to
 * their URLs. On a second connection to the new store it inserts each row for the stats row with
 * the same URL, keeping any row the new store already has. The new store's table is created first
 * when it is missing.
 */
#include "dbservice/sitestate.hpp"

#include "common/helpers.hpp"
#include "dbservice/internal.hpp"
#include "dbservice/staterecord.hpp"

#include <array>

namespace dbservice {

namespace {

using util::sqlite::Stmt;

// Waits up to five seconds for another connection's lock instead of failing at once.
constexpr int kBusyTimeoutMs = 5000;

// In the order of the enumeration.
constexpr std::array<std::string_view, 3> kKeys = {"unknown", "up", "down"};

// Publish does nothing, so every transition handed to it is dropped.
class Dropping final : public TransitionSink {
 public:
  void Publish(const Transition& /*transition*/) override {}
};

// carryRow reads these columns by index: the URL at 0, then the nine state columns in the order
// kCarry binds them as ?2 to ?10.
constexpr const char kPreviousRows[] =
    "SELECT s.url, st.state, st.since, st.consecutive_failed, st.consecutive_successful, st.streak_since, "
    "st.last_success_at, st.last_outcome_at, st.last_cause, st.last_code "
    "FROM site_state st JOIN stats s ON s.id = st.stats_id;";

// A row of today's stats keeps whatever state it has already.
constexpr const char kCarry[] =
    "INSERT OR IGNORE INTO site_state(stats_id, state, since, consecutive_failed, consecutive_successful, "
    "streak_since, last_success_at, last_outcome_at, last_cause, last_code) "
    "SELECT s.id, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10 FROM stats s WHERE s.url = ?1;";

// Asks sqlite_master first, so a previous store that has no site_state table counts as having no
// state instead of failing on the SELECT.
util::Expected<bool> hasStateTable(sqlite3* db) {
  RVX_TRY_ASSIGN(Stmt stmt, Stmt::Prepare(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?;"));
  RVX_TRY_ASSIGN(std::int64_t count, stmt.QueryIntWith(std::string("site_state")));
  return count > 0;
}

// A NULL column and a column that cannot be read as an integer both give nothing.
std::optional<std::int64_t> optionalInt(const Stmt& stmt, int column) {
  if (stmt.IsNull(column)) return std::nullopt;
  auto value = stmt.Int(column);
  return value ? std::optional(*value) : std::nullopt;
}

// Moves the current row of `from` (over kPreviousRows) into `to` (kCarry).
util::Expected<void> carryRow(const Stmt& from, Stmt& to) {
  RVX_TRY_ASSIGN(std::string url, from.Text(0));
  RVX_TRY_ASSIGN(std::string state, from.Text(1));
  RVX_TRY_ASSIGN(std::string cause, from.Text(8));
  // NULLs in the NOT NULL columns are carried as 0, so the insert cannot fail on them; since and
  // last_success_at keep their NULL.
  return to.RunWith(url, state, optionalInt(from, 2), optionalInt(from, 3).value_or(0),
                    optionalInt(from, 4).value_or(0), optionalInt(from, 5).value_or(0), optionalInt(from, 6),
                    optionalInt(from, 7).value_or(0), cause, optionalInt(from, 9).value_or(0));
}

}  // namespace

// A value outside the enumeration, such as static_cast<SiteState>(7), gives "unknown".
std::string_view StateKey(SiteState state) {
  const auto i = static_cast<std::size_t>(state);
  return i < kKeys.size() ? kKeys[i] : kKeys[0];
}

// The index of the matching key is the enumeration value, because kKeys follows the enumeration's
// order; the match is exact, so "Up" gives nothing.
std::optional<SiteState> StateFromKey(std::string_view key) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return static_cast<SiteState>(i);
  }
  return std::nullopt;
}

// A function-local static is made once, on the first call, and lives to the end of the program, so
// StateTracking's default pointer never dangles.
TransitionSink& NoTransitions() {
  static Dropping sink;
  return sink;
}

util::Expected<void> CarryState(const std::string& previousPath, const std::string& path) {
  RVX_TRY_ASSIGN(bool previousExists, common::IsDatabaseExists(previousPath));
  if (!previousExists) return {};
  RVX_TRY_ASSIGN(bool exists, common::IsDatabaseExists(path));
  // A missing previous store is no error, but a missing new store is: there would be no stats rows
  // to match.
  if (!exists) return util::Unexpected(notInitializedError());

  RVX_TRY_ASSIGN(util::sqlite::Db previous, util::Traced(util::sqlite::OpenReadOnly(previousPath)));
  sqlite3_busy_timeout(previous.get(), kBusyTimeoutMs);
  RVX_TRY_ASSIGN(bool hasState, util::Traced(hasStateTable(previous.get())));
  if (!hasState) return {};
  // Prepared on the read-only connection; it is stepped inside the new store's transaction, so the
  // rows are read and written in step without being held in memory.
  RVX_TRY_ASSIGN(Stmt rows, util::Traced(Stmt::Prepare(previous.get(), kPreviousRows)));

  RVX_TRY_ASSIGN(util::sqlite::Db db, util::Traced(util::sqlite::Open(path)));
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  // Needed before the transaction, since a store made before the table existed has no site_state
  // to insert into.
  RVX_TRY(util::Traced(createStateTable(db.get())));
  auto carried = withTx(db.get(), [&rows](sqlite3* tx) -> util::Expected<void> {
    RVX_TRY_ASSIGN(Stmt carry, Stmt::Prepare(tx, kCarry));
    for (;;) {
      // Step gives false once the previous store's rows are used up, which ends the loop with
      // success.
      RVX_TRY_ASSIGN(bool more, rows.Step());
      if (!more) return {};
      RVX_TRY(carryRow(rows, carry));
    }
  });
  RVX_TRY(util::Traced(std::move(carried)));
  // Closed explicitly, so an error on closing is given to the caller.
  return util::Traced(util::sqlite::Close(std::move(db)));
}

}  // namespace dbservice
