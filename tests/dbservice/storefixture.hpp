#pragma once

// Builds day stores the way the daemon does: New, Init with a URL list, then
// every outcome through the real UpdateStatistic. Also reads rows back over a
// connection of its own, so tests see what is in the file, not what the
// store says.

#include "common/result.hpp"
#include "dbservice/service.hpp"
#include "util/sqlite.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace storefixture {

inline common::Result Success(const std::string& url, std::int64_t micros) {
  return common::Result{
      .URL = url, .Duration = micros * 1000, .Status = "200 OK", .StatusCode = 200, .HasError = false, .Done = true};
}

inline common::Result Failure(const std::string& url, std::int64_t code, const std::string& status) {
  return common::Result{
      .URL = url, .Duration = 0, .Status = status, .StatusCode = code, .HasError = true, .Done = true};
}

inline common::Result Undone(const std::string& url) {
  common::Result r;
  r.URL = url;
  return r;
}

// Opens the store at `path`, initialises it with `urls` and adds `outcomes`.
// Fails the test on any error; returns the open store.
inline std::unique_ptr<dbservice::DBService> MakeStore(const std::string& path, const std::vector<std::string>& urls,
                                                       const std::vector<common::Result>& outcomes = {}) {
  auto store = dbservice::New(path);
  EXPECT_TRUE(store) << store.error().Message();
  if (!store) return nullptr;
  auto init = (*store)->Init(urls);
  EXPECT_TRUE(init) << init.error().Message();
  for (const common::Result& r : outcomes) {
    auto updated = (*store)->UpdateStatistic({r});
    EXPECT_TRUE(updated) << updated.error().Message();
  }
  return std::move(*store);
}

// One stats row as stored.
struct StatsRow {
  std::int64_t id = 0;
  std::string url;
  std::int64_t overallRequestsTime = 0;
  std::int64_t countSuccessful = 0;
  std::int64_t countFailed = 0;
  std::int64_t countUndone = 0;
  std::int64_t averageTime = 0;
  bool operator==(const StatsRow&) const = default;
};

// One stats_error row; nullopt for NULL.
struct LinkRow {
  std::optional<std::int64_t> statsId;
  std::optional<std::int64_t> errorId;
  bool operator==(const LinkRow&) const = default;
};

struct ErrorRow {
  std::int64_t id = 0;
  std::int64_t code = 0;
  std::string description;
  bool operator==(const ErrorRow&) const = default;
};

// Reads the file at `path` on a connection of its own.
class Reader {
 public:
  explicit Reader(const std::string& path) {
    auto db = util::sqlite::Open(path);
    EXPECT_TRUE(db) << db.error().Message();
    if (db) db_ = std::move(*db);
  }

  std::vector<StatsRow> Stats() {
    std::vector<StatsRow> rows;
    auto stmt = prepare(
        "SELECT id, url, overall_requests_time, count_successful, count_failed, count_undone, average_time "
        "FROM stats ORDER BY id;");
    while (stmt && step(*stmt)) {
      rows.push_back(StatsRow{sqlite3_column_int64(stmt->Handle(), 0), text(*stmt, 1),
                              sqlite3_column_int64(stmt->Handle(), 2), sqlite3_column_int64(stmt->Handle(), 3),
                              sqlite3_column_int64(stmt->Handle(), 4), sqlite3_column_int64(stmt->Handle(), 5),
                              sqlite3_column_int64(stmt->Handle(), 6)});
    }
    return rows;
  }

  std::optional<StatsRow> Row(const std::string& url) {
    for (StatsRow& row : Stats()) {
      if (row.url == url) return row;
    }
    return std::nullopt;
  }

  std::vector<ErrorRow> Errors() {
    std::vector<ErrorRow> rows;
    auto stmt = prepare("SELECT id, code, description FROM error ORDER BY id;");
    while (stmt && step(*stmt)) {
      rows.push_back(
          ErrorRow{sqlite3_column_int64(stmt->Handle(), 0), sqlite3_column_int64(stmt->Handle(), 1), text(*stmt, 2)});
    }
    return rows;
  }

  std::vector<LinkRow> Links() {
    std::vector<LinkRow> rows;
    auto stmt = prepare("SELECT stats_id, error_id FROM stats_error ORDER BY rowid;");
    while (stmt && step(*stmt)) rows.push_back(LinkRow{optInt(*stmt, 0), optInt(*stmt, 1)});
    return rows;
  }

  sqlite3* Db() { return db_.get(); }

 private:
  std::optional<util::sqlite::Stmt> prepare(const char* sql) {
    auto stmt = util::sqlite::Stmt::Prepare(db_.get(), sql);
    EXPECT_TRUE(stmt) << stmt.error().Message();
    if (!stmt) return std::nullopt;
    return std::move(*stmt);
  }
  static bool step(util::sqlite::Stmt& stmt) {
    auto row = stmt.Step();
    EXPECT_TRUE(row) << row.error().Message();
    return row && *row;
  }
  static std::string text(util::sqlite::Stmt& stmt, int column) {
    auto value = stmt.Text(column);
    return value ? *value : std::string();
  }
  static std::optional<std::int64_t> optInt(util::sqlite::Stmt& stmt, int column) {
    if (sqlite3_column_type(stmt.Handle(), column) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(stmt.Handle(), column);
  }

  util::sqlite::Db db_;
};

}  // namespace storefixture
