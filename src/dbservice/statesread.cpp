/*
 * Reads each site's state from a day's store on a read-only connection, joining site_state to
 * stats for the URL and going in stats id order. Each row is built into a SiteStateNow and handed
 * to the callback before the next is read, so the states are never held all at once. A store
 * without the site_state table hands out nothing and is no error.
 */
#include "dbservice/statesread.hpp"

#include "util/sqlite.hpp"

namespace dbservice {

namespace {

// Waits up to five seconds while the writer holds a lock, instead of failing at once.
constexpr int kBusyTimeoutMs = 5000;

}  // namespace

util::Expected<void> ReadStates(const std::string& path,
                                const std::function<util::Expected<void>(const SiteStateNow&)>& each) {
  RVX_TRY_ASSIGN(util::sqlite::Db db, util::sqlite::OpenReadOnly(path));
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  RVX_TRY_ASSIGN(auto table, util::sqlite::Stmt::Prepare(
                                 db.get(), "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?;"));
  RVX_TRY_ASSIGN(const std::int64_t tables, table.QueryIntWith(std::string("site_state")));
  // A store made before the table existed has no states, which is no error.
  if (tables == 0) return {};
  RVX_TRY_ASSIGN(auto stmt, util::sqlite::Stmt::Prepare(db.get(),
                                                        "SELECT s.url, st.state, st.since FROM site_state st "
                                                        "JOIN stats s ON s.id = st.stats_id ORDER BY s.id;"));
  for (;;) {
    RVX_TRY_ASSIGN(const bool row, stmt.Step());
    if (!row) return {};
    SiteStateNow site;
    RVX_TRY_ASSIGN(site.url, stmt.Text(0));
    RVX_TRY_ASSIGN(const std::string key, stmt.Text(1));
    // A key that is not recognised reads as Unknown.
    site.state = StateFromKey(key).value_or(SiteState::Unknown);
    // A NULL since, as for an Unknown site, leaves since empty.
    if (!stmt.IsNull(2)) {
      RVX_TRY_ASSIGN(const std::int64_t since, stmt.Int(2));
      site.since = since;
    }
    // The first error of `each` ends the reading and is given back.
    RVX_TRY(each(site));
  }
}

}  // namespace dbservice
