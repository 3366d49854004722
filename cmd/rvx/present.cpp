/*
 * Puts stored site summaries and single probes into words and numbers for the views. Times are
 * scaled to the unit that reads best. The mean answered probe is split into phases, with the rest
 * of the total as transfer. A failure is worded so that a code a server sent is told apart from a
 * code the outcome was only recorded with. Days left on a certificate are counted whole.
 * PhaseBreakdown feeds SlowestPhase, and afterAnswer is shared by LastFailureText and OutcomeText
 * so both word a failure alike. BucketMedian counts each distinct value and walks the counts in
 * ascending order.
 */
#include "present.hpp"

#include "presentation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace insightcli {

std::string FormatMicros(std::optional<double> micros) {
  if (!micros) return "-";
  const double us = std::max(*micros, 0.0);
  // Each bound sits half a unit of the printed digit below the step, so a value that would round
  // up to the step moves to the larger unit: 999.4 prints "999µs" and 999.6 prints "1.0ms", never
  // "1000µs".
  if (us < 999.5) return fmt::format("{:.0f}µs", us);
  const double ms = us / 1000;
  if (ms < 99.95) return fmt::format("{:.1f}ms", ms);
  if (ms < 999.5) return fmt::format("{:.0f}ms", ms);
  const double s = ms / 1000;
  if (s < 9.995) return fmt::format("{:.2f}s", s);
  if (s < 59.95) return fmt::format("{:.1f}s", s);
  // From about a minute on, whole seconds are split into minutes and seconds: 125.4 s rounds to
  // 125 and prints "2m05s".
  const auto whole = static_cast<long long>(std::llround(s));
  return fmt::format("{}m{:02}s", whole / 60, whole % 60);
}

std::vector<Phase> PhaseBreakdown(const dbservice::SiteInsight& site) {
  if (site.answered == 0) return {};
  std::vector<Phase> phases;
  double parts = 0;
  // All but the last (the total) are parts of the probe; what the total has
  // beyond them is the body's transfer and the time between hops.
  for (std::size_t i = 0; i + 1 < dbservice::kPhaseCount; ++i) {
    phases.push_back({PhaseName(static_cast<dbservice::Phase>(i)), site.phases[i].mean});
    parts += site.phases[i].mean;
  }
  const double total = site.phases[static_cast<std::size_t>(dbservice::Phase::Total)].mean;
  // Means of 10, 20, 30 and 40µs for the parts and 150µs for the total give a transfer of 50µs; a
  // rest below zero reads 0.
  phases.push_back({kTransferName, std::max(total - parts, 0.0)});
  return phases;
}

std::optional<Phase> SlowestPhase(const dbservice::SiteInsight& site) {
  const auto phases = PhaseBreakdown(site);
  if (phases.empty()) return std::nullopt;
  // max_element keeps the first of equal largest means, so a tie goes to the earlier phase.
  return *std::max_element(phases.begin(), phases.end(),
                           [](const Phase& a, const Phase& b) { return a.mean < b.mean; });
}

double FailureRatio(const dbservice::SiteInsight& site) {
  // Undone probes count neither way: 3 failed and 9 successful give 0.25.
  const std::int64_t ran = site.successful + site.failed;
  return ran == 0 ? 0.0 : static_cast<double>(site.failed) / static_cast<double>(ran);
}

namespace {

// The body failed after the server had answered with this code.
bool afterAnswer(common::Cause cause) {
  return cause == common::Cause::BodyTimeout || cause == common::Cause::BodyCutOff;
}

}  // namespace

std::string LastFailureText(const dbservice::SiteInsight& site) {
  if (!site.lastCause) return "";
  const common::Cause cause = *site.lastCause;
  if (cause == common::Cause::HttpStatus) return fmt::format("HTTP {}", site.lastCode);
  if (afterAnswer(cause)) return fmt::format("{} after HTTP {}", common::CauseText(cause), site.lastCode);
  return fmt::format("{} — recorded as {}", common::CauseText(cause), site.lastCode);
}

std::string OutcomeText(const common::Result& result, const common::ProbeDetail& detail) {
  if (!result.HasError) return result.Status;
  if (detail.cause == common::Cause::HttpStatus) return "HTTP " + result.Status;
  if (afterAnswer(detail.cause)) return fmt::format("{} after HTTP {}", common::CauseText(detail.cause), result.Status);
  return fmt::format("{} — recorded as {}", common::CauseText(detail.cause), result.Status);
}

std::chrono::microseconds PhaseTime(const common::PhaseTimes& times, dbservice::Phase phase) {
  switch (phase) {
    case dbservice::Phase::Dns: return times.dns;
    case dbservice::Phase::Connect: return times.connect;
    case dbservice::Phase::Tls: return times.tls;
    case dbservice::Phase::FirstByte: return times.firstByte;
    case dbservice::Phase::Total: break;
  }
  return times.total;
}

// The cause decides the last phase a probe could reach. A probe that failed in that phase keeps it
// only when it is dns. So a refused connection reaches dns alone, and a failed lookup still shows
// its dns time.
bool PhaseReached(dbservice::Phase phase, const common::Result& result, const common::ProbeDetail& detail) {
  using common::Cause;
  using dbservice::Phase;
  if (phase == Phase::Total) return true;
  // The last phase each cause lets a probe reach (it may have failed there).
  Phase last = Phase::FirstByte;
  switch (detail.cause) {
    case Cause::InvalidUrl:
    case Cause::SchemeRefused:
    case Cause::NoSuchHost:
    case Cause::DnsTimeout:
    case Cause::NameServerFailure:
    case Cause::LinkLocalRefused: last = Phase::Dns; break;
    case Cause::Refused:
    case Cause::ConnectTimeout:
    case Cause::NoRoute: last = Phase::Connect; break;
    case Cause::TlsHandshake:
    case Cause::TlsTimeout:
    case Cause::CertExpired:
    case Cause::CertUntrusted:
    case Cause::CertWrongName: last = Phase::Tls; break;
    default: break;
  }
  if (phase > last) return false;
  // A phase the probe failed in was not passed: connecting to a refusing
  // port, a handshake that failed.
  if (phase == last && last != Phase::FirstByte && result.HasError) return phase == Phase::Dns;
  // A TLS time of zero still counts as reached on an https URL.
  if (phase == Phase::Tls) return detail.phases.tls.count() > 0 || result.URL.starts_with("https://");
  if (phase == Phase::FirstByte) return detail.responded || detail.phases.firstByte.count() > 0;
  return true;
}

std::int64_t DaysLeft(std::int64_t notAfter, std::int64_t now) {
  const std::int64_t seconds = notAfter - now;
  constexpr std::int64_t kDay = 86400;
  // Integer division truncates toward zero, so the negative side rounds away from zero by hand: -1
  // second gives -1, -86400 gives -1, -86401 gives -2, while 86399 gives 0.
  return seconds >= 0 ? seconds / kDay : -((-seconds + kDay - 1) / kDay);
}

std::optional<std::int64_t> CertificateDaysLeft(const dbservice::SiteInsight& site, std::int64_t now) {
  if (!site.certificate) return std::nullopt;
  return DaysLeft(site.certificate->notAfter, now);
}

bool CertificateForAnotherName(const dbservice::SiteInsight& site) {
  // The store keeps the certificate and the last failure each with its time.
  return site.certificate && site.lastCause == common::Cause::CertWrongName && site.lastFailureAt &&
         site.lastFailureAt == site.certificateSeenAt;
}

// Skips count / 2 values in ascending order and returns the one after them, which is the upper of
// the two middle values for an even count: 10, 10, 20, 30 gives 20. With no values the loop ends
// at once and nothing is returned.
std::optional<double> BucketMedian::Median() const {
  std::int64_t below = count_ / 2;
  for (const auto& [value, count] : counts_) {
    if (below < count) return value;
    below -= count;
  }
  return std::nullopt;
}

std::string FormatLocalTime(std::int64_t at) {
  const std::time_t t = static_cast<std::time_t>(at);
  std::tm tm{};
  // A time the conversion cannot represent gives an empty string; tm_year counts from 1900 and
  // tm_mon from 0, hence the offsets below.
  if (::localtime_r(&t, &tm) == nullptr) return "";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

std::string FormatUtcDate(std::int64_t at) {
  const std::time_t t = static_cast<std::time_t>(at);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return "";
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace insightcli
