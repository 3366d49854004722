#include "sinceyesterday.hpp"

#include "htmlreport.hpp"
#include "present.hpp"
#include "presentation.hpp"

#include <fmt/format.h>

#include <array>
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
  void Add(std::string row) {
    ++count;
    if (rows.size() < kShown) rows.push_back(std::move(row));
  }
};

// The lowest threshold `today` is under and `before` was not.
std::optional<std::int64_t> crossed(std::int64_t before, std::int64_t today) {
  std::optional<std::int64_t> found;
  for (const std::int64_t t : kThresholds) {
    if (today < t && before >= t) found = t;
  }
  return found;
}

std::string listHtml(std::string_view title, std::string_view head, const Listed& list, std::string_view none) {
  std::string out = fmt::format("<h3>{} ({})</h3>", title, list.count);
  if (list.rows.empty()) return out + fmt::format(R"(<p class="none">{}</p>)", none);
  out += fmt::format("<table><tr>{}</tr>", head);
  for (const std::string& row : list.rows) out += row;
  out += "</table>";
  if (list.count > list.rows.size()) {
    out += fmt::format(R"(<p class="none">{} more.</p>)", list.count - list.rows.size());
  }
  return out;
}

}  // namespace

util::Expected<std::string> SinceYesterdaySection(dbservice::InsightReader& today, dbservice::InsightReader* yesterday,
                                                  std::int64_t now) {
  std::string out = R"(<section id="since-yesterday"><h2>Since yesterday</h2>)";
  if (yesterday == nullptr) return out + R"(<p class="none">No store of the day before to compare with.</p></section>)";
  Listed failing;
  Listed slower;
  Listed certificates;
  RVX_TRY(today.Read(dbservice::SiteList::WorstFirst, [&](const SiteInsight& s) -> util::Expected<void> {
    RVX_TRY_ASSIGN(const std::optional<SiteInsight> before, yesterday->Site(s.url));
    const std::string url = EscapeHtml(s.url);
    if (s.failed > 0 && (!before || before->failed == 0)) {
      failing.Add(fmt::format(
          R"(<tr class="site-row" data-url="{0}"><td class="url">{0}</td><td class="num bad">{1}</td><td class="bad">{2}</td><td>{3}</td></tr>)",
          url, s.failed, EscapeHtml(LastFailureText(s)), before ? "no failure" : "not listed"));
    }
    if (before && s.p95 && before->p95 && *s.p95 > kP95Rise * *before->p95 &&
        *s.p95 - *before->p95 >= kP95RiseAtLeastMicros) {
      slower.Add(fmt::format(
          R"(<tr class="site-row" data-url="{0}"><td class="url">{0}</td><td class="num">{1}</td><td class="num warn">{2}</td><td class="num">×{3:.1f}</td></tr>)",
          url, FormatMicros(before->p95), FormatMicros(s.p95), *s.p95 / *before->p95));
    }
    if (before && s.certificate && before->certificate) {
      const std::int64_t daysNow = DaysLeft(s.certificate->notAfter, now);
      const std::int64_t daysBefore =
          DaysLeft(before->certificate->notAfter, before->certificateSeenAt.value_or(now - 86400));
      if (const auto threshold = crossed(daysBefore, daysNow)) {
        certificates.Add(fmt::format(
            R"(<tr class="site-row" data-url="{0}"><td class="url">{0}</td><td class="num">{1}</td><td class="num {2}">{3}</td><td>{4}</td></tr>)",
            url, daysBefore, *threshold <= kCertificateCriticalDays ? "bad" : "warn", daysNow,
            *threshold == 0 ? "expired" : fmt::format("under {} days", *threshold)));
      }
    }
    return {};
  }));
  out += listHtml("Newly failing", "<th>Site</th><th>Failed</th><th>Last failure</th><th>The day before</th>", failing,
                  "No site fails that did not fail the day before.");
  out += listHtml("p95 risen by more than half", "<th>Site</th><th>p95 the day before</th><th>p95</th><th>Rise</th>",
                  slower, "No site's p95 rose by more than half.");
  out += listHtml("Certificates past a threshold",
                  "<th>Site</th><th>Days left the day before</th><th>Days left</th><th>Now</th>", certificates,
                  fmt::format("No certificate went under {} or {} days or expired.", kCertificateWarningDays,
                              kCertificateCriticalDays));
  return out + "</section>";
}

}  // namespace insightcli
