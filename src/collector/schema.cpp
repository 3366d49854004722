/*
 * Issues the DDL and housekeeping SQL for the collector's two tables through clickhouse::Client.
 * CreateSchema makes the database before the tables, each a ReplacingMergeTree partitioned by
 * month. DropExpiredMonths reads the active partitions from system.parts and drops those older
 * than the retention cutoff, one ALTER at a time. The database name is written into the SQL
 * unquoted, while values compared in WHERE clauses go through SqlString.
 */
#include "collector/schema.hpp"

#include "clickhouse/escape.hpp"
#include "collector/rows.hpp"
#include "util/jsonparse.hpp"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

namespace collector {

// Shared by CreateSchema and by hand-made tables, so the column names here must match the keys
// UploadRow writes.
std::string_view UploadsColumns() {
  return "server_id String, day Date, received_at DateTime, received_us UInt64, source String, "
         "count_all Int64, count_successful Int64, count_failed Int64, count_undone Int64, average_time Int64, "
         "duration_urls Array(String), duration_times Array(Int64), "
         "error_urls Array(String), error_counts Array(Int64), error_codes Array(Array(Int64))";
}

util::Expected<void> CreateSchema(clickhouse::Client& client, std::string_view database) {
  RVX_TRY(client.Query(fmt::format("CREATE DATABASE IF NOT EXISTS {}", database)));
  // A day sent again replaces the earlier row: the replacing key is server
  // and day, the version the receipt time. Readers use FINAL or argMax.
  RVX_TRY(
      client.Query(fmt::format("CREATE TABLE IF NOT EXISTS {}.{} ({}) ENGINE = ReplacingMergeTree(received_us) "
                               "PARTITION BY toYYYYMM(day) ORDER BY (server_id, day)",
                               database, kUploadsTable, UploadsColumns())));
  // A refusal shipped twice (after a crash) is the same row: same id and time.
  RVX_TRY(client.Query(
      fmt::format("CREATE TABLE IF NOT EXISTS {}.{} ("
                  "refusal_id UInt64, received_at DateTime, received_us UInt64, source String, status UInt16, "
                  "reason String, server_id String, body_bytes UInt64"
                  ") ENGINE = ReplacingMergeTree(received_us) PARTITION BY toYYYYMM(received_at) "
                  "ORDER BY (received_at, refusal_id)",
                  database, kRefusalsTable)));
  return {};
}

util::Expected<std::string> DropExpiredMonths(clickhouse::Client& client, std::string_view database, int retentionDays,
                                              std::int64_t nowUs) {
  // The first month still kept: the month of the day `retentionDays` back.
  std::time_t cutoff = static_cast<std::time_t>(nowUs / 1000000 - std::int64_t{retentionDays} * 86400);
  std::tm utc{};
  // The cutoff month is taken in UTC, whatever the server's zone.
  gmtime_r(&cutoff, &utc);
  // Encodes the cutoff month as the same YYYYMM integer that toYYYYMM partitions are named by, so
  // year Y with zero-based tm_mon 2 gives Y*100+3 and months compare as plain integers.
  const int firstKept = (utc.tm_year + 1900) * 100 + utc.tm_mon + 1;
  RVX_TRY_ASSIGN(const std::string answer,
                 client.Query(fmt::format("SELECT DISTINCT table, partition FROM system.parts WHERE database = {} "
                                          "AND table IN ({}, {}) AND active FORMAT JSONEachRow",
                                          clickhouse::SqlString(database), clickhouse::SqlString(kUploadsTable),
                                          clickhouse::SqlString(kRefusalsTable))));
  std::string dropped;
  std::string_view rest = answer;
  // A line that fails to parse or lacks either field is skipped rather than failing the call.
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    const auto row = util::json::Parse(line);
    if (!row) continue;
    const auto* table = row->Find("table");
    const auto* partition = row->Find("partition");
    if (table == nullptr || partition == nullptr) continue;
    int month = 0;
    const std::string& p = partition->text;
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), month);
    // Only month partitions of our own two tables are ever dropped.
    if (ec != std::errc() || end != p.data() + p.size() || p.size() != 6 || month >= firstKept) continue;
    if (table->text != kUploadsTable && table->text != kRefusalsTable) continue;
    // Partitions are dropped as they are found; an error stops the loop and is returned, with
    // earlier drops already done and not listed in the result.
    RVX_TRY(client.Query(fmt::format("ALTER TABLE {}.{} DROP PARTITION {}", database, table->text, month)));
    if (!dropped.empty()) dropped += ',';
    dropped += partition->text;
  }
  return dropped;
}

}  // namespace collector
