#pragma once

// Package-internal: the insight table of a day's store (phases, latency
// histograms, failure causes, certificates, hours; one row per site) and the
// statements that add one probe to it inside the statistic update's own
// transaction.

#include "common/probedetail.hpp"
#include "common/result.hpp"
#include "util/sqlite.hpp"

namespace dbservice {

// The histogram series of the tallies: the latency of successful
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
  InsightWriter(util::sqlite::Stmt lookup, util::sqlite::Stmt site)
      : lookup_(std::move(lookup)), site_(std::move(site)) {}

  util::sqlite::Stmt lookup_;
  util::sqlite::Stmt site_;
};

}  // namespace dbservice
