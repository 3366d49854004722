#pragma once

// How the `rvx` command puts a site's day into words and order: times for
// people, the slowest phase, the failure's wording, days left on a
// certificate and the order worst first. Shared by the table, the JSON and
// the HTML report.

#include "common/probedetail.hpp"
#include "common/result.hpp"
#include "dbservice/insight.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace insightcli {

// `micros` for people: "850µs", "12.3ms", "1.24s", "2m05s"; "-" when absent.
std::string FormatMicros(std::optional<double> micros);

// One phase of a site's mean answered probe, in microseconds.
struct Phase {
  std::string_view name;
  double mean = 0;
};

// The mean answered probe of `site` phase by phase: dns, connect, tls, first
// byte and transfer (the rest of the total), named by PhaseName and
// kTransferName. Empty when no probe was answered.
std::vector<Phase> PhaseBreakdown(const dbservice::SiteInsight& site);

// The phase of PhaseBreakdown with the largest mean; nothing when there is none.
std::optional<Phase> SlowestPhase(const dbservice::SiteInsight& site);

// The share of the site's probes that ran and failed (0 when none ran).
double FailureRatio(const dbservice::SiteInsight& site);

// The last failure in words, the cause first: "HTTP 404" for an answer the
// server sent, else the cause and the code the outcome was recorded with,
// which no server sent ("connection refused — recorded as 523"); "" when none.
std::string LastFailureText(const dbservice::SiteInsight& site);

// One probe's outcome in the same words: "200 OK", "HTTP 404 Not Found", or
// "connection refused — recorded as 523 Origin Is Unreachable".
std::string OutcomeText(const common::Result& result, const common::ProbeDetail& detail);

// One probe's time in `phase`.
std::chrono::microseconds PhaseTime(const common::PhaseTimes& times, dbservice::Phase phase);

// Whether a probe reached `phase`: not when its cause stopped it earlier
// (a refused connection has no TLS and no first byte), nor TLS on a probe
// that made no TLS connection; every probe has its total. A phase not
// reached reads "-", not 0.
bool PhaseReached(dbservice::Phase phase, const common::Result& result, const common::ProbeDetail& detail);

// Whole days from `now` until `notAfter` (seconds since the epoch), rounded
// toward minus infinity: 0 on the last day, negative once expired.
std::int64_t DaysLeft(std::int64_t notAfter, std::int64_t now);

// Days left on the site's certificate as last seen; nothing without one.
std::optional<std::int64_t> CertificateDaysLeft(const dbservice::SiteInsight& site, std::int64_t now);

// Whether the site's certificate as last seen is for another name: the
// probe that saw it last failed for that.
bool CertificateForAnotherName(const dbservice::SiteInsight& site);

// The median of values that take few distinct values (the sites' p95s are
// histogram buckets' values), in memory that grows with the distinct values
// only: the value at index count / 2 in ascending order.
class BucketMedian {
 public:
  void Add(double value) {
    ++counts_[value];
    ++count_;
  }
  // Nothing when no value was added.
  std::optional<double> Median() const;

 private:
  std::map<double, std::int64_t> counts_;
  std::int64_t count_ = 0;
};

// The instant `at` (seconds since the epoch) as local "YYYY-MM-DD HH:MM".
std::string FormatLocalTime(std::int64_t at);
// The date of `at` (seconds since the epoch) in UTC, "YYYY-MM-DD".
std::string FormatUtcDate(std::int64_t at);

}  // namespace insightcli
