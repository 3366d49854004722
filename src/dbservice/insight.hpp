#pragma once

// The read side of the insight tables of a day's store: per site, where the
// time went, how slow the slowest probes were, why it failed and when its
// certificate runs out. What the `rvx` command shows.

#include "common/probedetail.hpp"
#include "dbservice/sitestate.hpp"
#include "util/error.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dbservice {

// The phases of a probe in the order of PhaseTimes, each one starting where
// the one before it ended; the total is the whole probe. The index of
// SiteInsight::phases; the names people and scripts read are the `rvx`
// command's.
enum class Phase : std::size_t { Dns, Connect, Tls, FirstByte, Total };
inline constexpr std::size_t kPhaseCount = 5;

// One phase over the probes of the day that got an answer, in microseconds.
struct PhaseSummary {
  double mean = 0;
  std::optional<double> p95;
};

// The outcomes of one local hour of the day.
struct HourCounts {
  int hour = 0;
  std::int64_t successful = 0;
  std::int64_t failed = 0;
  std::int64_t successfulTime = 0;  // sum of the successes' times, microseconds
};

struct SiteInsight {
  std::string url;
  // The counters of stats.
  std::int64_t successful = 0;
  std::int64_t failed = 0;
  std::int64_t undone = 0;
  std::int64_t averageTime = 0;
  // The fastest and the slowest success of the day, exact, microseconds;
  // none when the store has not seen every success of the day (a store made
  // before it kept them, or one a daemon before it began that day).
  std::optional<std::int64_t> fastest;
  std::optional<std::int64_t> slowest;
  // Percentiles of the successes' times (within 5 %, and within the exact
  // fastest and slowest when known), microseconds.
  std::optional<double> p50;
  std::optional<double> p95;
  std::optional<double> p99;
  // The successes' histogram (bucket, count) in bucket order (histogram.hpp).
  std::vector<std::pair<int, std::int64_t>> latency;
  // Probes that got an answer, over which the phases are taken.
  std::int64_t answered = 0;
  std::array<PhaseSummary, kPhaseCount> phases{};  // by Phase
  // The last failure: its cause, its code (408, 523 or the answer's) and when.
  std::optional<common::Cause> lastCause;
  std::int64_t lastCode = 0;
  std::optional<std::int64_t> lastFailureAt;
  // Each cause of the day with its count, most frequent first (then by key).
  std::vector<std::pair<common::Cause, std::int64_t>> causes;
  // The certificate as last seen, and when (seconds since the epoch).
  std::optional<common::Certificate> certificate;
  std::optional<std::int64_t> certificateSeenAt;
  // The hours with outcomes, in order.
  std::vector<HourCounts> hours;
  // The state now; nothing for a site not probed yet (or a store made before
  // the states were kept).
  std::optional<SiteNow> now;
};

// Reads the store at `path` without ever writing to or creating it: every
// URL of the day in id order with its insight. A store made before the
// insight tables existed gives the counters alone. The error is "database is
// not initialized" for a store without its schema, or the database's.
util::Expected<std::vector<SiteInsight>> ReadInsight(const std::string& path);

// The orders and selections the store hands a day's sites out in, one site
// at a time, so that a reader holds one site whatever their number; the
// store sorts them (in bounded memory, spilling to a temporary file).
enum class SiteList {
  ById,        // every site, in the order the list gave them
  WorstFirst,  // every site: failing sites by failure share (then count), then by p95, slowest first; then the URL
  FailingWorstFirst,  // the sites with a failure, worst first
  SlowestFirst,       // the sites with a p95, slowest first; worst first among equals
  // The sites whose certificate as last seen ends before a given time, the
  // soonest first; worst first among equals.
  CertificatesEndingFirst,
  StateFirst,      // every site: the sites down now first, then worst first
  DownWorstFirst,  // the sites down now, worst first
};

// A store opened read-only for the `rvx` command, inside one read
// transaction: everything read from it is as of one moment while the daemon
// goes on writing.
class InsightReader {
 public:
  // Opens the store at `path` without ever writing to or creating it. The
  // error is "database is not initialized" for a store without its schema,
  // or the database's.
  static util::Expected<InsightReader> Open(const std::string& path);
  InsightReader(InsightReader&&) noexcept;
  InsightReader& operator=(InsightReader&&) noexcept;
  ~InsightReader();

  // Hands each site of `list` to `each`, at most `limit` of them (all when
  // negative); `endsBefore` (seconds since the epoch) is the bound of
  // CertificatesEndingFirst. An error of `each` ends the reading and is
  // given back.
  using Each = std::function<util::Expected<void>(const SiteInsight& site)>;
  util::Expected<void> Read(SiteList list, const Each& each, std::int64_t limit = -1, std::int64_t endsBefore = 0);

  // The site `url` of the day's list; nothing when the list has no such URL.
  util::Expected<std::optional<SiteInsight>> Site(const std::string& url);

 private:
  struct Impl;
  explicit InsightReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dbservice
