/*
 * Reads a day's store for the `rvx` command: one SELECT per SiteList over the stats table, LEFT
 * JOINed to the insight, site_state and latency-range tables. For any of those tables the store
 * lacks, an empty all-NULL derived table takes its place, so every statement has the same columns.
 * Open opens the store read-only, registers the rvx_p95 SQL function, begins one transaction and
 * records which tables exist. Read and Site build their statements from those flags and turn each
 * row into a SiteInsight through siteOf, which decodes the tallies blob into percentiles, causes
 * and hours. The transaction stays open until Impl is destroyed, which commits it.
 */
#include "dbservice/histogram.hpp"
#include "dbservice/insight.hpp"
#include "dbservice/insightrecord.hpp"
#include "dbservice/internal.hpp"
#include "dbservice/latencyrange.hpp"
#include "dbservice/tallies.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace dbservice {

namespace {

using util::sqlite::Stmt;

// How long, in milliseconds, SQLite keeps retrying while the daemon holds a lock before a
// statement fails as busy.
constexpr int kBusyTimeoutMs = 5000;

// Every column a site is read from: the stats row's, its insight row's, its
// state's and its latency range's (latencyrange.hpp).
constexpr std::string_view kColumns =
    "SELECT s.id, s.url, s.count_successful, s.count_failed, s.count_undone, s.average_time, i.stats_id, "
    "i.count_answered, i.dns_time, i.connect_time, i.tls_time, i.first_byte_time, i.total_time, i.last_cause, "
    "i.last_code, i.last_failure_at, i.cert_not_after, i.cert_issuer, i.cert_seen_at, i.tallies, st.stats_id, "
    "st.state, st.since, st.consecutive_failed, st.consecutive_successful, st.last_success_at, st.last_outcome_at, "
    "st.last_cause, st.last_code, r.fastest, r.slowest FROM stats s ";
// nowOf and siteOf read kColumns by position (i.stats_id is 6, st.stats_id 20, r.slowest 30), so
// every join form must supply its columns under these names, and moving a column shifts all later
// indexes.
constexpr std::string_view kWithInsight = "LEFT JOIN insight i ON i.stats_id = s.id ";
// A store made before the insight tables: the same columns, all NULL.
constexpr std::string_view kWithoutInsight =
    "LEFT JOIN (SELECT NULL AS stats_id, NULL AS count_answered, NULL AS dns_time, NULL AS connect_time, "
    "NULL AS tls_time, NULL AS first_byte_time, NULL AS total_time, NULL AS last_cause, NULL AS last_code, "
    "NULL AS last_failure_at, NULL AS cert_not_after, NULL AS cert_issuer, NULL AS cert_seen_at, NULL AS tallies "
    "WHERE 0) i ON i.stats_id = s.id ";
// The without-forms select from a derived table with WHERE 0, which has no rows: the LEFT JOIN
// still keeps every stats row and gives NULL in each joined column, which siteOf reads as a
// missing insight or state row.
constexpr std::string_view kWithState = "LEFT JOIN site_state st ON st.stats_id = s.id ";
// A store made before the states were kept: the same columns, all NULL.
constexpr std::string_view kWithoutState =
    "LEFT JOIN (SELECT NULL AS stats_id, NULL AS state, NULL AS since, NULL AS consecutive_failed, "
    "NULL AS consecutive_successful, NULL AS last_success_at, NULL AS last_outcome_at, NULL AS last_cause, "
    "NULL AS last_code WHERE 0) st ON st.stats_id = s.id ";
// Worst first: the failure share, the failures, the p95 (none counts as -1),
// then the URL and the list's order.
constexpr std::string_view kWorstFirst =
    "CASE WHEN s.count_successful + s.count_failed = 0 THEN 0.0 ELSE CAST(s.count_failed AS REAL) / "
    "(s.count_successful + s.count_failed) END DESC, s.count_failed DESC, COALESCE(rvx_p95(i.tallies, r.fastest, "
    "r.slowest), -1.0) DESC, "
    "s.url, s.id";

// A list's filter and its leading sort keys; each text ends in a space or ", ", so sqlOf can
// append it directly.
struct ListSql {
  std::string_view where;
  std::string_view orderBy;  // before the worst-first order
};

// ById and WorstFirst give the same parts; sqlOf tells them apart by testing `list` itself.
// StateFirst's CASE gives 1 for every state but 'down', including the NULL of a store without
// states.
ListSql listSql(SiteList list) {
  switch (list) {
    case SiteList::ById:
    case SiteList::WorstFirst: return {"", ""};
    case SiteList::FailingWorstFirst: return {"WHERE s.count_failed > 0 ", ""};
    case SiteList::SlowestFirst:
      return {"WHERE rvx_p95(i.tallies, r.fastest, r.slowest) IS NOT NULL ",
              "rvx_p95(i.tallies, r.fastest, r.slowest) DESC, "};
    // Only this text uses ?2. A site without a certificate has a NULL cert_not_after, the
    // comparison is NULL, and the row is left out.
    case SiteList::CertificatesEndingFirst: return {"WHERE i.cert_not_after < ?2 ", "i.cert_not_after, "};
    case SiteList::StateFirst: return {"", "CASE st.state WHEN 'down' THEN 0 ELSE 1 END, "};
    case SiteList::DownWorstFirst: return {"WHERE st.state = 'down' ", ""};
  }
  // Reached only for a value outside the enum; it reads as the worst-first order.
  return {"", ""};
}

// The statement of `list`: fixed texts put together, with the limit as ?1
// and the certificates' bound as ?2.
std::string sqlOf(SiteList list, bool insight, bool state, bool range) {
  const ListSql parts = listSql(list);
  std::string sql(kColumns);
  sql += insight ? kWithInsight : kWithoutInsight;
  sql += state ? kWithState : kWithoutState;
  sql += latencyRangeJoin(range);
  sql += parts.where;
  sql += "ORDER BY ";
  // Every list but ById appends kWorstFirst after its own keys, so ties fall back to failure
  // share, failures, p95, URL and id.
  if (list == SiteList::ById) {
    sql += "s.id";
  } else {
    sql += parts.orderBy;
    sql += kWorstFirst;
  }
  // SQLite takes a negative LIMIT as no limit, which is how a negative `limit` reads every site.
  sql += " LIMIT ?1;";
  return sql;
}

util::Expected<bool> hasTable(sqlite3* db, const char* name) {
  // The table name is bound as a parameter, not spliced into the text.
  RVX_TRY_ASSIGN(Stmt stmt, Stmt::Prepare(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?;"));
  RVX_TRY_ASSIGN(std::int64_t count, stmt.QueryIntWith(std::string(name)));
  return count > 0;
}

// Both NULL and an integer that cannot be read give nothing; the read error is dropped.
std::optional<std::int64_t> optionalInt(const Stmt& stmt, int column) {
  if (stmt.IsNull(column)) return std::nullopt;
  auto value = stmt.Int(column);
  return value ? std::optional(*value) : std::nullopt;
}

// The tallies' figures: percentiles from the histograms (the latency's held
// within the site's exact range when the store has it), causes most
// frequent first (then by key), the hours in order.
void addTallies(SiteInsight& site, SiteTallies tallies) {
  // The phase histograms are read below at p + 1, one past each Phase index.
  auto& latency = tallies.series[static_cast<std::size_t>(Series::Latency)];
  // The percentiles are taken before `latency` is moved into site.latency. They are clamped to the
  // exact range only when both fastest and slowest are known.
  site.p50 = WithinRange(HistogramPercentile(latency, 50), site.fastest, site.slowest);
  site.p95 = WithinRange(HistogramPercentile(latency, 95), site.fastest, site.slowest);
  site.p99 = WithinRange(HistogramPercentile(latency, 99), site.fastest, site.slowest);
  site.latency = std::move(latency);
  // The phases' p95 are not clamped, because the store keeps no exact range for them.
  for (std::size_t p = 0; p < kPhaseCount; ++p) site.phases[p].p95 = HistogramPercentile(tallies.series[p + 1], 95);
  for (const CauseCount& c : tallies.causes) {
    // A key this build does not know is counted as Other rather than dropped.
    site.causes.emplace_back(common::CauseFromKey(c.key).value_or(common::Cause::Other), c.count);
  }
  // A stable sort keeps the decoded order among equal counts.
  std::stable_sort(site.causes.begin(), site.causes.end(),
                   [](const auto& x, const auto& y) { return x.second > y.second; });
  site.hours = std::move(tallies.hours);
}

// The state of the current row of a statement over kColumns; nothing
// without a state row.
util::Expected<std::optional<SiteNow>> nowOf(const Stmt& s) {
  // Column 20 is st.stats_id. It is NULL when the store has no state table or the site has no
  // state row yet.
  if (s.IsNull(20)) return std::nullopt;
  SiteNow now;
  RVX_TRY_ASSIGN(std::string state, s.Text(21));
  // An unknown state key reads as Unknown rather than failing the site.
  now.state = StateFromKey(state).value_or(SiteState::Unknown);
  now.since = optionalInt(s, 22);
  now.consecutiveFailed = optionalInt(s, 23).value_or(0);
  now.consecutiveSuccessful = optionalInt(s, 24).value_or(0);
  now.lastSuccessAt = optionalInt(s, 25);
  now.lastOutcomeAt = optionalInt(s, 26).value_or(0);
  if (!s.IsNull(27)) {
    RVX_TRY_ASSIGN(std::string cause, s.Text(27));
    now.lastCause = common::CauseFromKey(cause).value_or(common::Cause::Other);
  }
  now.lastCode = optionalInt(s, 28).value_or(0);
  return now;
}

// The site of the current row of a statement over kColumns.
util::Expected<SiteInsight> siteOf(const Stmt& s) {
  SiteInsight site;
  RVX_TRY_ASSIGN(site.url, s.Text(1));
  RVX_TRY_ASSIGN(site.successful, s.Int(2));
  RVX_TRY_ASSIGN(site.failed, s.Int(3));
  RVX_TRY_ASSIGN(site.undone, s.Int(4));
  RVX_TRY_ASSIGN(site.averageTime, s.Int(5));
  // Counters no run can make (negative, or more outcomes than 64 bits
  // count) mean a damaged store; every sum over a site's counters then fits.
  std::int64_t outcomes = 0;
  // For example, successful = failed = 2^62 sums to 2^63, which overflows int64, so the store is
  // reported damaged instead of later sums wrapping.
  if (site.successful < 0 || site.failed < 0 || site.undone < 0 ||
      __builtin_add_overflow(site.successful, site.failed, &outcomes) ||
      __builtin_add_overflow(outcomes, site.undone, &outcomes)) {
    return util::Unexpected(util::Error::New("store damaged: impossible counters for " + site.url));
  }
  // The state and the exact range are read before the insight check below, so a site without an
  // insight row still has them.
  RVX_TRY_ASSIGN(site.now, nowOf(s));
  site.fastest = optionalInt(s, 29);
  site.slowest = optionalInt(s, 30);
  // Column 6 is i.stats_id. When it is NULL there is no insight row, and the site keeps only its
  // counters, state and range.
  if (s.IsNull(6)) return site;
  RVX_TRY_ASSIGN(site.answered, s.Int(7));
  for (std::size_t p = 0; p < kPhaseCount; ++p) {
    RVX_TRY_ASSIGN(std::int64_t sum, s.Int(static_cast<int>(8 + p)));
    // The mean stays 0 when nothing was answered. For example, a dns sum of 30000 over 3 answers
    // gives 10000 µs.
    if (site.answered > 0) site.phases[p].mean = static_cast<double>(sum) / static_cast<double>(site.answered);
  }
  // Without a last cause, lastCode stays 0 and lastFailureAt stays empty.
  if (!s.IsNull(13)) {
    RVX_TRY_ASSIGN(std::string key, s.Text(13));
    site.lastCause = common::CauseFromKey(key).value_or(common::Cause::Other);
    site.lastCode = optionalInt(s, 14).value_or(0);
    site.lastFailureAt = optionalInt(s, 15);
  }
  if (const auto notAfter = optionalInt(s, 16)) {
    // A NULL or unreadable issuer becomes empty rather than failing the site. Subject, names and
    // notBefore have no columns here and stay empty.
    auto issuer = s.IsNull(17) ? util::Expected<std::string>("") : s.Text(17);
    site.certificate = common::Certificate{*notAfter, issuer ? *issuer : ""};
    site.certificateSeenAt = optionalInt(s, 18);
  }
  // A tallies blob that does not decode fails this site, and with it the whole Read.
  RVX_TRY_ASSIGN(SiteTallies tallies, DecodeTallies(s.Bytes(19)));
  addTallies(site, std::move(tallies));
  return site;
}

// rvx_p95(tallies, fastest, slowest): the p95 of the successes' times as the
// site's figures give it, or NULL; the orders of the lists sort by it.
void p95Function(sqlite3_context* context, int, sqlite3_value** args) {
  // A NULL blob gives a null pointer, which is passed on as empty bytes.
  const auto* bytes = static_cast<const char*>(sqlite3_value_blob(args[0]));
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(args[0]));
  auto tallies = DecodeTallies(std::string_view(bytes == nullptr ? "" : bytes, bytes == nullptr ? 0 : size));
  if (!tallies) {
    const std::string message = tallies.error().Message();
    // Failing the function fails the statement's step, so a damaged blob stops the list instead of
    // sorting as NULL.
    sqlite3_result_error(context, message.c_str(), static_cast<int>(message.size()));
    return;
  }
  // A NULL bound gives nothing, and WithinRange then leaves the p95 as it is.
  const auto bound = [&](int arg) -> std::optional<std::int64_t> {
    if (sqlite3_value_type(args[arg]) == SQLITE_NULL) return std::nullopt;
    return sqlite3_value_int64(args[arg]);
  };
  const auto p95 = WithinRange(HistogramPercentile(tallies->series[static_cast<std::size_t>(Series::Latency)], 95),
                               bound(1), bound(2));
  if (p95) {
    sqlite3_result_double(context, *p95);
  } else {
    // A NULL is dropped by SlowestFirst's filter and counts as -1 in kWorstFirst.
    sqlite3_result_null(context);
  }
}

}  // namespace

// The connection, and which optional tables the store has; both are fixed at Open for the reader's
// life.
struct InsightReader::Impl {
  util::sqlite::Db db;
  bool insight = false;
  bool state = false;
  bool range = false;
  // Ends the read transaction begun in Open, also when Open gives up after BEGIN. Its result is
  // ignored, since nothing was written.
  ~Impl() {
    if (db) (void)util::sqlite::Exec(db.get(), "COMMIT;");
  }
};

InsightReader::InsightReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A move carries only impl_: a moved-from reader has no Impl and must not be read from.
InsightReader::InsightReader(InsightReader&&) noexcept = default;
InsightReader& InsightReader::operator=(InsightReader&&) noexcept = default;
InsightReader::~InsightReader() = default;

util::Expected<InsightReader> InsightReader::Open(const std::string& path) {
  RVX_TRY_ASSIGN(util::sqlite::Db db, util::Traced(util::sqlite::OpenReadOnly(path)));
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  // The function is registered before any statement is prepared, because the lists' filters and
  // orders call it with three arguments.
  if (sqlite3_create_function_v2(db.get(), "rvx_p95", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, p95Function,
                                 nullptr, nullptr, nullptr) != SQLITE_OK) {
    return util::Unexpected(util::sqlite::LastError(db.get()));
  }
  // One read transaction: the tables are read as of one moment while the
  // daemon goes on writing.
  RVX_TRY(util::Traced(util::sqlite::Exec(db.get(), "BEGIN;")));
  auto impl = std::make_unique<Impl>();
  impl->db = std::move(db);
  // Only the stats table must exist. The other three choose between the real joins and their
  // all-NULL forms.
  RVX_TRY_ASSIGN(bool stats, util::Traced(hasTable(impl->db.get(), "stats")));
  if (!stats) return util::Unexpected(notInitializedError());
  RVX_TRY_ASSIGN(impl->insight, util::Traced(hasTable(impl->db.get(), "insight")));
  RVX_TRY_ASSIGN(impl->state, util::Traced(hasTable(impl->db.get(), "site_state")));
  RVX_TRY_ASSIGN(impl->range, util::Traced(hasTable(impl->db.get(), "latency_range")));
  return InsightReader(std::move(impl));
}

util::Expected<void> InsightReader::Read(SiteList list, const Each& each, std::int64_t limit, std::int64_t endsBefore) {
  RVX_TRY_ASSIGN(Stmt stmt,
                 util::Traced(Stmt::Prepare(impl_->db.get(), sqlOf(list, impl_->insight, impl_->state, impl_->range))));
  // Only CertificatesEndingFirst's text has ?2, so only it binds two values.
  if (list == SiteList::CertificatesEndingFirst) {
    RVX_TRY(util::Traced(stmt.BindAll(limit, endsBefore)));
  } else {
    RVX_TRY(util::Traced(stmt.BindAll(limit)));
  }
  for (;;) {
    // A step fails when rvx_p95 fails on a damaged blob, and the read ends with that error.
    RVX_TRY_ASSIGN(bool more, util::Traced(stmt.Step()));
    if (!more) return {};
    RVX_TRY_ASSIGN(SiteInsight site, util::Traced(siteOf(stmt)));
    RVX_TRY(each(site));
  }
}

util::Expected<std::optional<SiteInsight>> InsightReader::Site(const std::string& url) {
  // The same joins as the lists, filtered by URL and unordered. With a duplicate URL, the row
  // returned is the first SQLite finds.
  std::string sql(kColumns);
  sql += impl_->insight ? kWithInsight : kWithoutInsight;
  sql += impl_->state ? kWithState : kWithoutState;
  sql += latencyRangeJoin(impl_->range);
  sql += "WHERE s.url = ?1 LIMIT 1;";
  RVX_TRY_ASSIGN(Stmt stmt, util::Traced(Stmt::Prepare(impl_->db.get(), sql)));
  RVX_TRY(util::Traced(stmt.BindAll(url)));
  RVX_TRY_ASSIGN(bool row, util::Traced(stmt.Step()));
  if (!row) return std::nullopt;
  RVX_TRY_ASSIGN(SiteInsight site, util::Traced(siteOf(stmt)));
  return site;
}

// Unlike Read, this copies every site into memory at once. The reader's transaction ends when the
// reader is destroyed on return.
util::Expected<std::vector<SiteInsight>> ReadInsight(const std::string& path) {
  RVX_TRY_ASSIGN(InsightReader reader, InsightReader::Open(path));
  std::vector<SiteInsight> sites;
  RVX_TRY(reader.Read(SiteList::ById, [&sites](const SiteInsight& site) -> util::Expected<void> {
    sites.push_back(site);
    return {};
  }));
  return sites;
}

}  // namespace dbservice
