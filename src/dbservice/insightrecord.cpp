#include "dbservice/insightrecord.hpp"

#include "dbservice/histogram.hpp"
#include "dbservice/tallies.hpp"

#include <ctime>
#include <optional>
#include <string>

namespace dbservice {

namespace {

using util::sqlite::Stmt;

// Times are whole microseconds, as in stats; instants are seconds since the
// epoch. Rows are keyed by stats.id and only ever added to, like stats.
// The counters add up, the last failure and the certificate are the newest
// outcome's that has them, and the tallies that grow with the day (buckets,
// hours, causes) are one BLOB: an outcome rewrites this one row.
constexpr const char kInsightSchema[] = R"(
CREATE TABLE IF NOT EXISTS insight (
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
  cert_seen_at INTEGER,
  tallies BLOB NOT NULL
);
)";

constexpr const char kSiteLookup[] =
    "SELECT s.id, i.tallies FROM stats s LEFT JOIN insight i ON i.stats_id = s.id WHERE s.url = ?;";

constexpr const char kSiteUpsert[] =
    "INSERT INTO insight(stats_id, count_answered, dns_time, connect_time, tls_time, first_byte_time, "
    "total_time, last_cause, last_code, last_failure_at, cert_not_after, cert_issuer, cert_seen_at, tallies) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
    "ON CONFLICT(stats_id) DO UPDATE SET "
    "count_answered = count_answered + excluded.count_answered, dns_time = dns_time + excluded.dns_time, "
    "connect_time = connect_time + excluded.connect_time, tls_time = tls_time + excluded.tls_time, "
    "first_byte_time = first_byte_time + excluded.first_byte_time, total_time = total_time + excluded.total_time, "
    "last_cause = coalesce(excluded.last_cause, last_cause), last_code = coalesce(excluded.last_code, last_code), "
    "last_failure_at = coalesce(excluded.last_failure_at, last_failure_at), "
    "cert_not_after = coalesce(excluded.cert_not_after, cert_not_after), "
    "cert_issuer = coalesce(excluded.cert_issuer, cert_issuer), "
    "cert_seen_at = coalesce(excluded.cert_seen_at, cert_seen_at), tallies = excluded.tallies;";

struct Site {
  std::int64_t id = 0;
  SiteTallies tallies;
};

// The id of `url` in stats with its tallies so far; nothing when it has no row.
util::Expected<std::optional<Site>> siteOf(Stmt& stmt, const std::string& url) {
  stmt.Reset();
  auto site = [&]() -> util::Expected<std::optional<Site>> {
    RVX_TRY(stmt.BindAll(url));
    RVX_TRY_ASSIGN(bool row, stmt.Step());
    if (!row) return std::nullopt;
    Site found;
    RVX_TRY_ASSIGN(found.id, stmt.Int(0));
    RVX_TRY_ASSIGN(found.tallies, DecodeTallies(stmt.Bytes(1)));
    return found;
  }();
  // Holds no read lock between outcomes.
  sqlite3_reset(stmt.Handle());
  return site;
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
  RVX_TRY_ASSIGN(Stmt lookup, Stmt::Prepare(db, kSiteLookup));
  RVX_TRY_ASSIGN(Stmt site, Stmt::Prepare(db, kSiteUpsert));
  return InsightWriter(std::move(lookup), std::move(site));
}

util::Expected<void> InsightWriter::Record(const common::Result& r, const common::ProbeDetail& detail) {
  if (!r.Done) return {};
  RVX_TRY_ASSIGN(auto site, siteOf(lookup_, r.URL));
  if (!site) return {};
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
  SiteTallies& tallies = site->tallies;
  if (success) tallies.AddSample(Series::Latency, HistogramBucket(r.Duration / 1000));
  if (answered) {
    tallies.AddSample(Series::Dns, bucket(t.dns));
    tallies.AddSample(Series::Connect, bucket(t.connect));
    tallies.AddSample(Series::Tls, bucket(t.tls));
    tallies.AddSample(Series::FirstByte, bucket(t.firstByte));
    tallies.AddSample(Series::Total, bucket(t.total));
  }
  if (cause) tallies.AddCause(*cause);
  tallies.AddOutcome(localHour(detail.finishedAt), success, success ? r.Duration / 1000 : 0);
  return util::Traced(site_.RunWith(site->id, answered ? 1 : 0, phase(t.dns), phase(t.connect), phase(t.tls),
                                    phase(t.firstByte), phase(t.total), cause, code, failedAt, notAfter, issuer, seenAt,
                                    util::sqlite::Blob{EncodeTallies(tallies)}));
}

}  // namespace dbservice
