/*
 * Reads a day store's SQLite file from the test's side: the counters of each URL row, SQLite's
 * integrity verdict, and the sum of outcomes over rows already read. ReadStore and IntegrityCheck
 * each open their own connection and wait up to 5000 ms on a locked database, so they can run
 * while the daemon writes.
 */
#include "e2e/daystore.hpp"

#include "util/sqlite.hpp"

#include <filesystem>

namespace e2e {

std::vector<StoreRow> ReadStore(const std::string& path) {
  std::vector<StoreRow> rows;
  if (!std::filesystem::exists(path)) return rows;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // Wrapped before rc is checked, since SQLite can hand back a handle even when the open fails.
  util::sqlite::Db db(raw);
  if (rc != SQLITE_OK) return rows;
  sqlite3_busy_timeout(db.get(), 5000);
  auto stmt = util::sqlite::Stmt::Prepare(
      db.get(), "SELECT url, count_successful, count_failed, count_undone FROM stats ORDER BY id;");
  // A store without its stats table fails here, leaving the result empty.
  if (!stmt) return rows;
  // A step error ends the loop as the end of rows does, keeping the rows read so far.
  while (auto more = stmt->Step()) {
    if (!*more) break;
    rows.push_back(
        {stmt->Text(0).value_or(""), stmt->Int(1).value_or(0), stmt->Int(2).value_or(0), stmt->Int(3).value_or(0)});
  }
  return rows;
}

std::string IntegrityCheck(const std::string& path) {
  auto db = util::sqlite::Open(path);
  if (!db) return db.error().Message();
  sqlite3_busy_timeout(db->get(), 5000);
  auto stmt = util::sqlite::Stmt::Prepare(db->get(), "PRAGMA integrity_check;");
  if (!stmt) return stmt.error().Message();
  std::string said;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return row.error().Message();
    // No more rows: the result lines joined by newlines, "ok" for a whole store.
    if (!*row) return said;
    if (!said.empty()) said += "\n";
    said += stmt->Text(0).value_or("");
  }
}

std::int64_t TotalOutcomes(const std::vector<StoreRow>& rows) {
  std::int64_t total = 0;
  for (const StoreRow& row : rows) total += row.Outcomes();
  return total;
}

}  // namespace e2e
