#include "dbservice/histogram.hpp"
#include "dbservice/insight.hpp"
#include "dbservice/insightrecord.hpp"
#include "dbservice/internal.hpp"
#include "dbservice/tallies.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace dbservice {

namespace {

using util::sqlite::Stmt;

constexpr int kBusyTimeoutMs = 5000;

// Runs `sql` and hands each row to `row`.
template <typename Row>
util::Expected<void> eachRow(sqlite3* db, const char* sql, Row&& row) {
  RVX_TRY_ASSIGN(Stmt stmt, Stmt::Prepare(db, sql));
  for (;;) {
    RVX_TRY_ASSIGN(bool more, stmt.Step());
    if (!more) return {};
    RVX_TRY(row(stmt));
  }
}

util::Expected<bool> hasTable(sqlite3* db, const char* name) {
  RVX_TRY_ASSIGN(Stmt stmt, Stmt::Prepare(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?;"));
  RVX_TRY_ASSIGN(std::int64_t count, stmt.QueryIntWith(std::string(name)));
  return count > 0;
}

std::optional<std::int64_t> optionalInt(const Stmt& stmt, int column) {
  if (stmt.IsNull(column)) return std::nullopt;
  auto value = stmt.Int(column);
  return value ? std::optional(*value) : std::nullopt;
}

class Reader {
 public:
  explicit Reader(sqlite3* db) : db_(db) {}

  util::Expected<std::vector<SiteInsight>> Read() {
    RVX_TRY_ASSIGN(bool stats, hasTable(db_, "stats"));
    if (!stats) return util::Unexpected(notInitializedError());
    RVX_TRY(eachRow(
        db_, "SELECT id, url, count_successful, count_failed, count_undone, average_time FROM stats ORDER BY id;",
        [&](const Stmt& s) -> util::Expected<void> {
          SiteInsight site;
          RVX_TRY_ASSIGN(std::int64_t id, s.Int(0));
          RVX_TRY_ASSIGN(site.url, s.Text(1));
          RVX_TRY_ASSIGN(site.successful, s.Int(2));
          RVX_TRY_ASSIGN(site.failed, s.Int(3));
          RVX_TRY_ASSIGN(site.undone, s.Int(4));
          RVX_TRY_ASSIGN(site.averageTime, s.Int(5));
          index_[id] = sites_.size();
          sites_.push_back(std::move(site));
          return {};
        }));
    RVX_TRY_ASSIGN(bool insight, hasTable(db_, "insight"));
    if (insight) RVX_TRY(readSites());
    return std::move(sites_);
  }

 private:
  SiteInsight* site(const Stmt& s) {
    auto id = s.Int(0);
    if (!id) return nullptr;
    auto it = index_.find(*id);
    return it == index_.end() ? nullptr : &sites_[it->second];
  }

  util::Expected<void> readSites() {
    return eachRow(
        db_,
        "SELECT stats_id, count_answered, dns_time, connect_time, tls_time, first_byte_time, total_time, "
        "last_cause, last_code, last_failure_at, cert_not_after, cert_issuer, cert_seen_at, tallies FROM insight;",
        [&](const Stmt& s) -> util::Expected<void> {
          SiteInsight* site = this->site(s);
          if (site == nullptr) return {};
          RVX_TRY_ASSIGN(site->answered, s.Int(1));
          for (std::size_t p = 0; p < kPhaseCount; ++p) {
            RVX_TRY_ASSIGN(std::int64_t sum, s.Int(static_cast<int>(2 + p)));
            if (site->answered > 0) {
              site->phases[p].mean = static_cast<double>(sum) / static_cast<double>(site->answered);
            }
          }
          if (!s.IsNull(7)) {
            RVX_TRY_ASSIGN(std::string key, s.Text(7));
            site->lastCause = common::CauseFromKey(key).value_or(common::Cause::Other);
            site->lastCode = optionalInt(s, 8).value_or(0);
            site->lastFailureAt = optionalInt(s, 9);
          }
          if (const auto notAfter = optionalInt(s, 10)) {
            auto issuer = s.IsNull(11) ? util::Expected<std::string>("") : s.Text(11);
            site->certificate = common::Certificate{*notAfter, issuer ? *issuer : ""};
            site->certificateSeenAt = optionalInt(s, 12);
          }
          RVX_TRY_ASSIGN(SiteTallies tallies, DecodeTallies(s.Bytes(13)));
          addTallies(*site, std::move(tallies));
          return {};
        });
  }

  // The tallies' figures: percentiles from the histograms, causes most
  // frequent first (then by key), the hours in order.
  static void addTallies(SiteInsight& site, SiteTallies tallies) {
    auto& latency = tallies.series[static_cast<std::size_t>(Series::Latency)];
    site.p50 = HistogramPercentile(latency, 50);
    site.p95 = HistogramPercentile(latency, 95);
    site.p99 = HistogramPercentile(latency, 99);
    site.latency = std::move(latency);
    for (std::size_t p = 0; p < kPhaseCount; ++p) site.phases[p].p95 = HistogramPercentile(tallies.series[p + 1], 95);
    for (const CauseCount& c : tallies.causes) {
      site.causes.emplace_back(common::CauseFromKey(c.key).value_or(common::Cause::Other), c.count);
    }
    std::stable_sort(site.causes.begin(), site.causes.end(),
                     [](const auto& x, const auto& y) { return x.second > y.second; });
    site.hours = std::move(tallies.hours);
  }

  sqlite3* db_;
  std::vector<SiteInsight> sites_;
  std::map<std::int64_t, std::size_t> index_;
};

}  // namespace

util::Expected<std::vector<SiteInsight>> ReadInsight(const std::string& path) {
  RVX_TRY_ASSIGN(util::sqlite::Db db, util::Traced(util::sqlite::OpenReadOnly(path)));
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  // One read transaction: the tables are read as of one moment while the
  // daemon goes on writing.
  RVX_TRY(util::sqlite::Exec(db.get(), "BEGIN;"));
  auto sites = Reader(db.get()).Read();
  (void)util::sqlite::Exec(db.get(), "COMMIT;");
  return util::Traced(std::move(sites));
}

}  // namespace dbservice
