#include "dbservice/insightrecord.hpp"

#include "dbservice/histogram.hpp"

#include <ctime>
#include <optional>
#include <string>

namespace dbservice {

namespace {

using util::sqlite::Stmt;

// Times are whole microseconds, as in stats; instants are seconds since the
// epoch. Rows are keyed by stats.id and only ever added to, like stats.
constexpr const char kInsightSchema[] = R"(
CREATE TABLE IF NOT EXISTS insight_site (
  stats_id INTEGER PRIMARY KEY,
  count_answered INTEGER NOT NULL DEFAULT 0,
  dns_time INTEGER NOT NULL DEFAULT 0,
  connect_time INTEGER NOT NULL DEFAULT 0,
  tls_time INTEGER NOT NULL DEFAULT 0,
  first_byte_time INTEGER NOT NULL DEFAULT 0,
  total_time INTEGER NOT NULL DEFAULT 0,
  last_cause VARCHAR,
  last_code INTEGER,
  last_failure_at INTEGER,
  cert_not_after INTEGER,
  cert_issuer VARCHAR,
  cert_seen_at INTEGER
);
CREATE TABLE IF NOT EXISTS insight_histogram (
  stats_id INTEGER NOT NULL,
  series INTEGER NOT NULL,
  bucket INTEGER NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY (stats_id, series, bucket)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS insight_cause (
  stats_id INTEGER NOT NULL,
  cause VARCHAR NOT NULL,
  count INTEGER NOT NULL,
  last_at INTEGER NOT NULL,
  PRIMARY KEY (stats_id, cause)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS insight_hour (
  stats_id INTEGER NOT NULL,
  hour INTEGER NOT NULL,
  count_successful INTEGER NOT NULL DEFAULT 0,
  count_failed INTEGER NOT NULL DEFAULT 0,
  successful_time INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (stats_id, hour)
) WITHOUT ROWID;
)";

// Each column adds up, except the last failure and the certificate, which
// the newest outcome that has them replaces.
constexpr const char kSiteUpsert[] =
    "INSERT INTO insight_site(stats_id, count_answered, dns_time, connect_time, tls_time, first_byte_time, "
    "total_time, last_cause, last_code, last_failure_at, cert_not_after, cert_issuer, cert_seen_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
    "ON CONFLICT(stats_id) DO UPDATE SET "
    "count_answered = count_answered + excluded.count_answered, dns_time = dns_time + excluded.dns_time, "
    "connect_time = connect_time + excluded.connect_time, tls_time = tls_time + excluded.tls_time, "
    "first_byte_time = first_byte_time + excluded.first_byte_time, total_time = total_time + excluded.total_time, "
    "last_cause = coalesce(excluded.last_cause, last_cause), last_code = coalesce(excluded.last_code, last_code), "
    "last_failure_at = coalesce(excluded.last_failure_at, last_failure_at), "
    "cert_not_after = coalesce(excluded.cert_not_after, cert_not_after), "
    "cert_issuer = coalesce(excluded.cert_issuer, cert_issuer), "
    "cert_seen_at = coalesce(excluded.cert_seen_at, cert_seen_at);";

// One statement for all series of an outcome: one row per series.
constexpr const char kLatencyUpsert[] =
    "INSERT INTO insight_histogram(stats_id, series, bucket, count) VALUES "
    "(?1, 0, ?2, 1), (?1, 1, ?3, 1), (?1, 2, ?4, 1), (?1, 3, ?5, 1), (?1, 4, ?6, 1), (?1, 5, ?7, 1) "
    "ON CONFLICT(stats_id, series, bucket) DO UPDATE SET count = count + 1;";
constexpr const char kPhasesUpsert[] =
    "INSERT INTO insight_histogram(stats_id, series, bucket, count) VALUES "
    "(?1, 1, ?2, 1), (?1, 2, ?3, 1), (?1, 3, ?4, 1), (?1, 4, ?5, 1), (?1, 5, ?6, 1) "
    "ON CONFLICT(stats_id, series, bucket) DO UPDATE SET count = count + 1;";

constexpr const char kCauseUpsert[] =
    "INSERT INTO insight_cause(stats_id, cause, count, last_at) VALUES (?1, ?2, 1, ?3) "
    "ON CONFLICT(stats_id, cause) DO UPDATE SET count = count + 1, last_at = excluded.last_at;";

constexpr const char kHourUpsert[] =
    "INSERT INTO insight_hour(stats_id, hour, count_successful, count_failed, successful_time) "
    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(stats_id, hour) DO UPDATE SET "
    "count_successful = count_successful + excluded.count_successful, "
    "count_failed = count_failed + excluded.count_failed, "
    "successful_time = successful_time + excluded.successful_time;";

// The id of `url` in stats, nothing when it has no row.
util::Expected<std::optional<std::int64_t>> idOf(Stmt& stmt, const std::string& url) {
  stmt.Reset();
  auto id = [&]() -> util::Expected<std::optional<std::int64_t>> {
    RVX_TRY(stmt.BindAll(url));
    RVX_TRY_ASSIGN(bool row, stmt.Step());
    if (!row) return std::nullopt;
    RVX_TRY_ASSIGN(std::int64_t value, stmt.Int(0));
    return value;
  }();
  // Holds no read lock between outcomes.
  sqlite3_reset(stmt.Handle());
  return id;
}

std::int64_t seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The local hour of `t`, as the day's store is a local calendar day.
int localHour(std::chrono::system_clock::time_point t) {
  const std::time_t time = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (::localtime_r(&time, &tm) == nullptr) return 0;
  return tm.tm_hour;
}

int bucket(std::chrono::microseconds t) { return HistogramBucket(t.count()); }

}  // namespace

util::Expected<void> createInsightTables(sqlite3* db) { return util::sqlite::Exec(db, kInsightSchema); }

util::Expected<InsightWriter> InsightWriter::Prepare(sqlite3* db) {
  RVX_TRY(util::Traced(createInsightTables(db)));
  RVX_TRY_ASSIGN(Stmt siteId, Stmt::Prepare(db, "SELECT id FROM stats WHERE url = ?;"));
  RVX_TRY_ASSIGN(Stmt site, Stmt::Prepare(db, kSiteUpsert));
  RVX_TRY_ASSIGN(Stmt latency, Stmt::Prepare(db, kLatencyUpsert));
  RVX_TRY_ASSIGN(Stmt phases, Stmt::Prepare(db, kPhasesUpsert));
  RVX_TRY_ASSIGN(Stmt cause, Stmt::Prepare(db, kCauseUpsert));
  RVX_TRY_ASSIGN(Stmt hour, Stmt::Prepare(db, kHourUpsert));
  return InsightWriter(std::move(siteId), std::move(site), std::move(latency), std::move(phases), std::move(cause),
                       std::move(hour));
}

util::Expected<void> InsightWriter::Record(const common::Result& r, const common::ProbeDetail& detail) {
  if (!r.Done) return {};
  RVX_TRY_ASSIGN(const auto id, idOf(siteId_, r.URL));
  if (!id) return {};
  const bool success = !r.HasError;
  const common::PhaseTimes& t = detail.phases;
  const std::int64_t at = seconds(detail.finishedAt);

  // Phases count for the probes that got an answer: a failure before any
  // answer has no first byte to weigh against the others.
  const bool answered = detail.responded;
  const auto phase = [&](std::chrono::microseconds value) -> std::int64_t { return answered ? value.count() : 0; };
  std::optional<std::string> cause;
  std::optional<std::int64_t> code;
  std::optional<std::int64_t> failedAt;
  if (!success) {
    cause = std::string(common::CauseKey(detail.cause));
    code = r.StatusCode;
    failedAt = at;
  }
  std::optional<std::int64_t> notAfter;
  std::optional<std::string> issuer;
  std::optional<std::int64_t> seenAt;
  if (detail.certificate) {
    notAfter = detail.certificate->notAfter;
    issuer = detail.certificate->issuer;
    seenAt = at;
  }
  RVX_TRY(
      util::Traced(site_.RunWith(*id, answered ? 1 : 0, phase(t.dns), phase(t.connect), phase(t.tls),
                                 phase(t.firstByte), phase(t.total), cause, code, failedAt, notAfter, issuer, seenAt)));

  if (success) {
    RVX_TRY(util::Traced(latency_.RunWith(*id, HistogramBucket(r.Duration / 1000), bucket(t.dns), bucket(t.connect),
                                          bucket(t.tls), bucket(t.firstByte), bucket(t.total))));
  } else {
    if (answered) {
      RVX_TRY(util::Traced(
          phases_.RunWith(*id, bucket(t.dns), bucket(t.connect), bucket(t.tls), bucket(t.firstByte), bucket(t.total))));
    }
    RVX_TRY(util::Traced(cause_.RunWith(*id, *cause, at)));
  }
  return util::Traced(hour_.RunWith(*id, localHour(detail.finishedAt), success ? 1 : 0, success ? 0 : 1,
                                    success ? r.Duration / 1000 : 0));
}

}  // namespace dbservice
