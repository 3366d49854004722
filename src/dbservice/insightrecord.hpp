#pragma once

// Package-internal: the insight tables of a day's store (phases, latency
// histograms, failure causes, certificates, hours) and the statements that
// add one probe to them inside the statistic update's own transaction.

#include "common/probedetail.hpp"
#include "common/result.hpp"
#include "util/sqlite.hpp"

namespace dbservice {

// The histogram series of insight_histogram: the latency of successful
// probes, then the phases of every probe that got an answer.
enum class Series : int { Latency = 0, Dns, Connect, Tls, FirstByte, Total };
inline constexpr int kSeriesCount = 6;

// Creates the insight tables that are missing: all of them in a new store,
// and in a store made before they existed.
util::Expected<void> createInsightTables(sqlite3* db);

// The prepared statements that record the insight of one outcome.
class InsightWriter {
 public:
  // Creates the missing tables, then prepares the statements on `db`.
  static util::Expected<InsightWriter> Prepare(sqlite3* db);

  // Adds `detail` of the outcome `r` to the row of r's URL. An undone outcome
  // and a URL without a row in stats add nothing. Runs inside the caller's
  // transaction.
  util::Expected<void> Record(const common::Result& r, const common::ProbeDetail& detail);

 private:
  InsightWriter(util::sqlite::Stmt siteId, util::sqlite::Stmt site, util::sqlite::Stmt latency,
                util::sqlite::Stmt phases, util::sqlite::Stmt cause, util::sqlite::Stmt hour)
      : siteId_(std::move(siteId)),
        site_(std::move(site)),
        latency_(std::move(latency)),
        phases_(std::move(phases)),
        cause_(std::move(cause)),
        hour_(std::move(hour)) {}

  util::sqlite::Stmt siteId_;
  util::sqlite::Stmt site_;
  util::sqlite::Stmt latency_;
  util::sqlite::Stmt phases_;
  util::sqlite::Stmt cause_;
  util::sqlite::Stmt hour_;
};

}  // namespace dbservice
