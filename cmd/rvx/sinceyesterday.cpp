/*
 * Builds the report's "Since yesterday" section. It reads today's sites worst first, looks each
 * one up by URL in the day before's store and files it into up to three lists: newly failing, p95
 * risen, and certificates past a threshold. Listed keeps the first rows and counts the rest.
 * listHtml turns a list into a heading with its count, a table, and a line for the rows left out.
 * Without a store of the day before, the section only says so.
 */
#include "sinceyesterday.hpp"

#include "htmlparts.hpp"
#include "htmlreport.hpp"
#include "present.hpp"
#include "presentation.hpp"

#include <fmt/format.h>

#include <array>
#include <initializer_list>
#include <optional>
#include <vector>

namespace insightcli {

namespace {

using dbservice::SiteInsight;

// Rows of each list shown; the rest are counted.
constexpr std::size_t kShown = 20;

// The days left a certificate is told about at, from the latest.
constexpr std::array<std::int64_t, 3> kThresholds = {kCertificateWarningDays, kCertificateCriticalDays, 0};

struct Listed {
  std::vector<std::string> rows;
  std::size_t count = 0;
  // Rows arrive in the reader's worst-first order, so the kept rows are the worst; count includes
  // the dropped ones.
  void Add(std::string row) {
    ++count;
    if (rows.size() < kShown) rows.push_back(std::move(row));
  }
};

// The lowest threshold `today` is under and `before` was not.
std::optional<std::int64_t> crossed(std::int64_t before, std::int64_t today) {
  std::optional<std::int64_t> found;
  // The thresholds run 30, 7, 0 and a later match overwrites an earlier one, so the lowest crossed
  // wins: 31 days before and -2 now gives 0, while 10 before and 5 now gives 7.
  for (const std::int64_t t : kThresholds) {
    if (today < t && before >= t) found = t;
  }
  return found;
}

std::string listHtml(std::string_view title, std::initializer_list<std::string_view> head, const Listed& list,
                     std::string_view none) {
  std::string out = fmt::format("<h3>{} ({})</h3>", title, list.count);
  if (list.rows.empty()) return out + html::None(none);
  out += html::TableHead(head);
  for (const std::string& row : list.rows) out += row;
  out += "</table>";
  // Adding 25 rows shows 20 of them and "5 more.".
  if (list.count > list.rows.size()) out += html::None(fmt::format("{} more.", list.count - list.rows.size()));
  return out;
}

}  // namespace

util::Expected<std::string> SinceYesterdaySection(dbservice::InsightReader& today, dbservice::InsightReader* yesterday,
                                                  std::int64_t now) {
  std::string out = html::SectionStart("since-yesterday", "Since yesterday");
  if (yesterday == nullptr) return out + html::None("No store of the day before to compare with.") + "</section>";
  Listed failing;
  Listed slower;
  Listed certificates;
  RVX_TRY(today.Read(dbservice::SiteList::WorstFirst, [&](const SiteInsight& s) -> util::Expected<void> {
    // A failed lookup in the day before's store ends the whole read with its error.
    RVX_TRY_ASSIGN(const std::optional<SiteInsight> before, yesterday->Site(s.url));
    if (s.failed > 0 && (!before || before->failed == 0)) {
      failing.Add(html::SiteRow(s.url, html::Num(fmt::format("{}", s.failed), "bad") +
                                           html::Td(EscapeHtml(LastFailureText(s)), "bad") +
                                           html::Td(before ? "no failure" : "not listed")));
    }
    if (before && s.p95 && before->p95 && *s.p95 > kP95Rise * *before->p95 &&
        *s.p95 - *before->p95 >= kP95RiseAtLeastMicros) {
      slower.Add(html::SiteRow(s.url, html::Num(FormatMicros(before->p95)) + html::Num(FormatMicros(s.p95), "warn") +
                                          html::Num(fmt::format("×{:.1f}", *s.p95 / *before->p95))));
    }
    if (before && s.certificate && before->certificate) {
      const std::int64_t daysNow = DaysLeft(s.certificate->notAfter, now);
      const std::int64_t daysBefore =
          DaysLeft(before->certificate->notAfter, before->certificateSeenAt.value_or(now - 86400));
      if (const auto threshold = crossed(daysBefore, daysNow)) {
        certificates.Add(html::SiteRow(
            s.url, html::Num(fmt::format("{}", daysBefore)) +
                       html::Num(fmt::format("{}", daysNow), *threshold <= kCertificateCriticalDays ? "bad" : "warn") +
                       html::Td(*threshold == 0 ? "expired" : fmt::format("under {} days", *threshold))));
      }
    }
    return {};
  }));
  out += listHtml("Newly failing", {"Site", "Failed", "Last failure", "The day before"}, failing,
                  "No site fails that did not fail the day before.");
  out += listHtml("p95 risen by more than half", {"Site", "p95 the day before", "p95", "Rise"}, slower,
                  "No site's p95 rose by more than half.");
  out +=
      listHtml("Certificates past a threshold", {"Site", "Days left the day before", "Days left", "Now"}, certificates,
               fmt::format("No certificate went under {} or {} days or expired.", kCertificateWarningDays,
                           kCertificateCriticalDays));
  return out + "</section>";
}

}  // namespace insightcli
