/*
 * Writes the day's store metrics in Prometheus text form by reading the store in three passes: the
 * per-site insight rows, then the current up/down states, then the runs of the day. Each pass adds
 * samples to several families at once. Each Family buffers its samples in a temporary file, so the
 * families are written only at the end, one after the other in the order All gives, each as one
 * whole group.
 */
#include "metrics/storemetrics.hpp"

#include "common/probedetail.hpp"
#include "dbservice/histogram.hpp"
#include "dbservice/insight.hpp"
#include "dbservice/runs.hpp"
#include "dbservice/statesread.hpp"
#include "metrics/exposition.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace metrics {

namespace {

constexpr double kMicrosPerSecond = 1e6;

// Indexed like site.phases: kPhaseLabels[i] names the phase whose mean is site.phases[i].
constexpr std::array<std::string_view, dbservice::kPhaseCount> kPhaseLabels = {"dns", "connect", "tls", "first_byte",
                                                                               "total"};

double seconds(double micros) { return micros / kMicrosPerSecond; }

struct Families {
  Family sites{"rvx_sites", "gauge", "Sites in the day's list."};
  Family undone{"rvx_undone_probes_total", "counter",
                "Probes not done today: the run's window ended first, or a fault of this host kept them from running."};
  Family probes{"rvx_site_probes_total", "counter",
                "The site's probes today by outcome (success, failure, undone); starts again with each day."};
  Family failures{"rvx_site_failures_total", "counter", "The site's failed probes today by cause."};
  Family latency{"rvx_site_latency_seconds", "histogram",
                 "Time of the site's successful probes today, on the store's buckets (each 10 % wider than the last)."};
  Family phases{"rvx_site_phase_mean_seconds", "gauge",
                "Mean time of each phase over the site's answered probes today."};
  Family certificate{"rvx_site_certificate_expiry_timestamp_seconds", "gauge",
                     "When the site's certificate as last seen expires, seconds since the epoch."};
  Family lastFailure{"rvx_site_last_failure_timestamp_seconds", "gauge",
                     "When the site's last failure today happened, seconds since the epoch."};

  Family runs{"rvx_runs_total", "counter", "Probe runs finished today."};
  Family hostFaults{
      "rvx_host_faults_total", "counter",
      "Probes a fault of this host (resolver, descriptors, memory, HTTP client) kept from running today."};
  Family lastRun{"rvx_last_run_timestamp_seconds", "gauge", "When the last probe run ended, seconds since the epoch."};
  Family lastRunDuration{"rvx_last_run_duration_seconds", "gauge", "How long the last probe run took."};

  Family up{"rvx_site_up", "gauge",
            "1 while the site is up, 0 while it is down (down after 2 failed probes in a row, up after a success); "
            "no sample while not yet known."};
  Family stateSince{"rvx_site_state_since_timestamp_seconds", "gauge",
                    "Since when the site has been in its state (up or down), seconds since the epoch."};

  // The output order of the families. The array size must match the members listed, since an
  // unfilled slot is a null pointer that both loops in WriteStoreMetrics dereference.
  std::array<Family*, 14> All() {
    return {&sites,      &undone, &runs,     &hostFaults, &lastRun, &lastRunDuration, &up,
            &stateSince, &probes, &failures, &latency,    &phases,  &certificate,     &lastFailure};
  }
};

// The cumulative buckets of the store's histogram that carry information:
// both bounds of every bucket with successes, so that a quantile read from
// them is interpolated within the store's own bucket, and +Inf.
void addLatency(Family& family, const dbservice::SiteInsight& site) {
  const Labels none;
  std::int64_t below = 0;
  double lastBound = -1;
  double total = 0;
  // Cumulative counts are right only when site.latency comes in ascending bucket order. Example:
  // counts 2, 1, 5 in buckets 3, 4, 7 give le=bound(2):0, bound(3):2, bound(4):3, bound(6):3,
  // bound(7):8 and +Inf:8. Bucket 4's lower bound is skipped because it equals bound(3), which is
  // already written.
  for (const auto& [bucket, count] : site.latency) {
    if (count <= 0) continue;
    // Bucket 0 has no lower bound, so -1 marks it and no lower sample is written.
    const double lower = bucket > 0 ? seconds(dbservice::BucketUpperBound(bucket - 1)) : -1;
    const double upper = seconds(dbservice::BucketUpperBound(bucket));
    const std::string url = site.url;
    if (lower >= 0 && lower != lastBound) {
      // Labels hold string_views, so the bound text is kept in a named string that stays alive
      // through the Add call.
      const std::string le = FormatValue(lower);
      family.Add("_bucket", {{"url", url}, {"le", le}}, static_cast<double>(below));
    }
    below += count;
    // An infinite top bucket gets no line of its own; the +Inf sample below carries its count.
    if (!std::isinf(upper)) {
      const std::string le = FormatValue(upper);
      family.Add("_bucket", {{"url", url}, {"le", le}}, static_cast<double>(below));
      lastBound = upper;
    }
  }
  // The sum comes from the hourly successful times, not from the buckets, so it is exact rather
  // than bounded.
  for (const auto& hour : site.hours) total += static_cast<double>(hour.successfulTime);
  family.Add("_bucket", {{"url", site.url}, {"le", "+Inf"}}, static_cast<double>(below));
  family.Add("_sum", {{"url", site.url}}, seconds(total));
  family.Add("_count", {{"url", site.url}}, static_cast<double>(below));
}

void addSite(Families& f, const dbservice::SiteInsight& site) {
  const std::string& url = site.url;
  f.probes.Add({{"url", url}, {"outcome", "success"}}, static_cast<double>(site.successful));
  f.probes.Add({{"url", url}, {"outcome", "failure"}}, static_cast<double>(site.failed));
  f.probes.Add({{"url", url}, {"outcome", "undone"}}, static_cast<double>(site.undone));
  for (const auto& [cause, count] : site.causes) {
    f.failures.Add({{"url", url}, {"cause", common::CauseKey(cause)}}, static_cast<double>(count));
  }
  addLatency(f.latency, site);
  // Without an answered probe there is no mean, so the site gets no phase samples rather than
  // zeros.
  if (site.answered > 0) {
    for (std::size_t i = 0; i < dbservice::kPhaseCount; ++i) {
      f.phases.Add({{"url", url}, {"phase", kPhaseLabels[i]}}, seconds(site.phases[i].mean));
    }
  }
  if (site.certificate) f.certificate.Add({{"url", url}}, static_cast<double>(site.certificate->notAfter));
  if (site.lastFailureAt) f.lastFailure.Add({{"url", url}}, static_cast<double>(*site.lastFailureAt));
}

}  // namespace

util::Expected<void> WriteStoreMetrics(const std::string& storePath, std::FILE* out) {
  RVX_TRY_ASSIGN(dbservice::InsightReader reader, dbservice::InsightReader::Open(storePath));
  auto families = std::make_unique<Families>();
  for (Family* family : families->All()) {
    // Checked before any reading, since Add drops samples silently on a family without its file.
    if (!family->Ready()) return util::Unexpected(util::Error::FromErrno(errno, "temporary file for the metrics"));
  }
  double sites = 0;
  double undone = 0;
  RVX_TRY(reader.Read(dbservice::SiteList::ById, [&](const dbservice::SiteInsight& site) -> util::Expected<void> {
    sites += 1;
    undone += static_cast<double>(site.undone);
    addSite(*families, site);
    return {};
  }));
  // Both totals are known only after the pass; their place in the output still comes from All.
  families->sites.Add({}, sites);
  families->undone.Add({}, undone);
  RVX_TRY(dbservice::ReadStates(storePath, [&](const dbservice::SiteStateNow& site) -> util::Expected<void> {
    // A site whose state is not yet known gets neither an up sample nor a since sample.
    if (site.state == dbservice::SiteState::Unknown) return {};
    families->up.Add({{"url", site.url}}, site.state == dbservice::SiteState::Up ? 1 : 0);
    if (site.since) families->stateSince.Add({{"url", site.url}}, static_cast<double>(*site.since));
    return {};
  }));
  RVX_TRY_ASSIGN(const dbservice::RunsOfDay runs, dbservice::ReadRuns(storePath));
  families->runs.Add({}, static_cast<double>(runs.runs));
  families->hostFaults.Add({}, static_cast<double>(runs.hostFaults));
  if (runs.latest) {
    families->lastRun.Add({}, seconds(static_cast<double>(runs.latest->finishedAt)));
    // Both times are microseconds, so their difference is the duration before conversion.
    families->lastRunDuration.Add({}, seconds(static_cast<double>(runs.latest->finishedAt - runs.latest->startedAt)));
  }
  for (Family* family : families->All()) {
    // A failed write stops here and leaves out the families that follow; what was already written
    // stays in the output.
    if (!family->WriteTo(out)) return util::Unexpected(util::Error::FromErrno(errno, "write the metrics"));
  }
  return {};
}

}  // namespace metrics
