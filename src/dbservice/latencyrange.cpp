#include "dbservice/latencyrange.hpp"

#include <cstdint>

namespace dbservice {

namespace {

// Times are whole microseconds, as in stats. `samples` counts the successes
// seen, so that a table begun part-way through the day (a store made by an
// older daemon earlier that day) is known not to cover the whole day.
constexpr const char kRangeSchema[] = R"(
CREATE TABLE IF NOT EXISTS latency_range (
  stats_id INTEGER PRIMARY KEY,
  samples INTEGER NOT NULL,
  fastest INTEGER NOT NULL,
  slowest INTEGER NOT NULL
);
)";

constexpr const char kRangeAdd[] =
    "INSERT INTO latency_range(stats_id, samples, fastest, slowest) SELECT id, 1, ?2, ?2 FROM stats WHERE url = ?1 "
    "ON CONFLICT(stats_id) DO UPDATE SET samples = samples + 1, fastest = min(fastest, excluded.fastest), "
    "slowest = max(slowest, excluded.slowest);";

constexpr std::string_view kWithRange =
    "LEFT JOIN latency_range r ON r.stats_id = s.id AND r.samples = s.count_successful ";
// The same columns, all NULL.
constexpr std::string_view kWithoutRange =
    "LEFT JOIN (SELECT NULL AS stats_id, NULL AS fastest, NULL AS slowest WHERE 0) r ON r.stats_id = s.id ";

}  // namespace

std::string_view latencyRangeJoin(bool table) { return table ? kWithRange : kWithoutRange; }

util::Expected<RangeWriter> RangeWriter::Prepare(sqlite3* db) {
  RVX_TRY(util::Traced(util::sqlite::Exec(db, kRangeSchema)));
  RVX_TRY_ASSIGN(util::sqlite::Stmt add, util::sqlite::Stmt::Prepare(db, kRangeAdd));
  return RangeWriter(std::move(add));
}

util::Expected<void> RangeWriter::Record(const common::Result& r) {
  if (!r.Done || r.HasError) return {};
  const std::int64_t micros = r.Duration / 1000;
  return util::Traced(add_.RunWith(r.URL, micros));
}

}  // namespace dbservice
