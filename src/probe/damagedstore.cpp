#include "probe/damagedstore.hpp"

#include "util/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

namespace probe {
namespace {

// The written tables and the columns the store's statements use.
struct TableColumns {
  const char* table;
  std::array<const char*, 7> columns;
};
constexpr std::array<TableColumns, 3> kTables = {{
    {"stats",
     {"id", "url", "overall_requests_time", "count_successful", "count_failed", "count_undone", "average_time"}},
    {"error", {"id", "code", "description", nullptr, nullptr, nullptr, nullptr}},
    {"stats_error", {"stats_id", "error_id", nullptr, nullptr, nullptr, nullptr, nullptr}},
}};

Damage fromCode(int rc) {
  switch (rc & 0xff) {
    case SQLITE_NOTADB: return Damage::NotADatabase;
    case SQLITE_CORRUPT: return Damage::Corrupt;
    default: return Damage::None;
  }
}

// Runs `sql` with one text parameter (or none when `param` is null) and
// hands each row's first column to `row`. The damage SQLite names when a
// step fails; None for other failures, which are not taken for damage.
template <typename Row>
Damage query(sqlite3* db, const char* sql, const char* param, Row&& row, bool& failed) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  const util::sqlite::StmtHandle stmt(raw);
  if (rc != SQLITE_OK) {
    failed = true;
    return fromCode(sqlite3_extended_errcode(db));
  }
  if (param != nullptr) sqlite3_bind_text(raw, 1, param, -1, SQLITE_STATIC);
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(raw, 0);
    row(text != nullptr ? reinterpret_cast<const char*>(text) : "");
  }
  if (rc != SQLITE_DONE) {
    failed = true;
    return fromCode(rc);
  }
  return Damage::None;
}

Damage checkSchema(sqlite3* db) {
  bool failed = false;
  std::size_t present = 0;
  for (const TableColumns& t : kTables) {
    std::set<std::string> columns;
    const Damage damage = query(
        db, "SELECT name FROM pragma_table_info(?)", t.table, [&](const char* name) { columns.insert(name); }, failed);
    if (failed) return damage;
    if (columns.empty()) continue;
    ++present;
    for (const char* column : t.columns) {
      if (column != nullptr && !columns.contains(column)) return Damage::WrongSchema;
    }
  }
  // None of them: a store not initialised yet, which the run fills.
  if (present == 0) return Damage::None;
  if (present != kTables.size()) return Damage::WrongSchema;
  std::size_t indexes = 0;
  const Damage damage = query(
      db, "SELECT name FROM sqlite_master WHERE type = 'index' AND name = 'stats_url_index'", nullptr,
      [&](const char*) { ++indexes; }, failed);
  if (failed) return damage;
  return indexes == 0 ? Damage::WrongSchema : Damage::None;
}

}  // namespace

std::string_view DamageName(Damage damage) {
  switch (damage) {
    case Damage::NotADatabase: return "not-a-database";
    case Damage::Corrupt: return "corrupt";
    case Damage::WrongSchema: return "wrong-schema";
    case Damage::None: break;
  }
  return "";
}

std::string_view DamageDescription(Damage damage) {
  switch (damage) {
    case Damage::NotADatabase: return "not a database";
    case Damage::Corrupt: return "corrupt";
    case Damage::WrongSchema: return "not of the store's schema";
    case Damage::None: break;
  }
  return "whole";
}

Damage DiagnoseStore(const std::string& path, bool thorough) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return Damage::None;
  auto opened = util::sqlite::OpenReadOnly(path);
  if (!opened) return Damage::None;
  sqlite3* db = opened->get();
  sqlite3_busy_timeout(db, 1000);
  if (thorough) {
    bool failed = false;
    bool whole = true;
    const Damage damage = query(
        db, "PRAGMA quick_check(1)", nullptr,
        [&](const char* line) { whole = whole && std::string_view(line) == "ok"; }, failed);
    if (failed) return damage;
    if (!whole) return Damage::Corrupt;
  }
  return checkSchema(db);
}

util::Expected<std::string> MoveStoreAside(const std::string& path, Damage damage) {
  namespace fs = std::filesystem;
  const std::string stem = path + "." + std::string(DamageName(damage)) + "-";
  std::string aside;
  for (int n = 1;; ++n) {
    aside = stem + std::to_string(n);
    std::error_code ec;
    if (!fs::exists(aside, ec) && !fs::exists(aside + "-wal", ec) && !ec) break;
    if (ec) return util::Unexpected(util::Error::New("look for a free name beside " + path + ": " + ec.message()));
  }
  // The log first: a store renamed without it would be read without the
  // changes the log holds, and a new store of the old name would take it up.
  for (const char* suffix : {"-wal", "-shm", ""}) {
    const std::string from = path + suffix;
    const std::string to = aside + suffix;
    if (std::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      return util::Unexpected(util::Error::FromErrno(errno, fmt::format("rename {} to {}", from, to)));
    }
  }
  return aside;
}

}  // namespace probe
