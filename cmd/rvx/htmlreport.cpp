/*
 * Builds the day's HTML report page from one store reader. HtmlReport gathers everything first:
 * the totals in one pass over all sites, then the first sites of four ordered lists, then the
 * since-yesterday section. Only then does it assemble the page, so a read error returns before any
 * markup is made. The section functions turn the read SiteInsight values into markup through the
 * html:: builders, escaping outside text themselves. Totals feeds both the summary cards and the
 * certificate section, which merges the wrong-name sites Totals kept with the list of certificates
 * ending soon.
 */
#include "htmlreport.hpp"

#include "htmlparts.hpp"
#include "present.hpp"
#include "presentation.hpp"
#include "sinceyesterday.hpp"
#include "statetext.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace insightcli {

namespace {

using dbservice::SiteInsight;

// Lists are cut here; the page must stay light with thousands of sites.
constexpr std::size_t kListed = 20;
// At most this many sites get a chart in the per-site section; the rest are only counted in a note
// that points to `rvx sites`.
constexpr std::size_t kCharted = 50;

constexpr std::string_view kStyle = R"(
body{font:14px/1.45 system-ui,-apple-system,"Segoe UI",sans-serif;margin:0;color:#1d2733;background:#f4f6f8}
header{background:#1d2733;color:#fff;padding:18px 28px}
header h1{margin:0;font-size:22px}
header p{margin:4px 0 0;color:#b8c2cc}
main{padding:8px 28px 40px;max-width:1200px}
h2{font-size:17px;margin:28px 0 10px}
.cards{display:flex;flex-wrap:wrap;gap:12px}
.card{background:#fff;border-radius:6px;padding:12px 16px;min-width:150px;box-shadow:0 1px 2px #0002}
.card .value{font-size:24px;font-weight:600}
.card .label{color:#5b6875;font-size:12px;text-transform:uppercase;letter-spacing:.04em}
.card.bad .value{color:#d0453a}.card.warn .value{color:#b7791f}.card.good .value{color:#2f855a}
table{border-collapse:collapse;background:#fff;width:100%;box-shadow:0 1px 2px #0002}
th,td{text-align:left;padding:6px 10px;border-bottom:1px solid #e3e8ee;vertical-align:middle}
th{font-size:12px;color:#5b6875;text-transform:uppercase;letter-spacing:.04em}
td.num{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
td.url{word-break:break-all}
.bad{color:#d0453a}.warn{color:#b7791f}
.none{color:#5b6875;background:#fff;padding:10px 14px;border-radius:6px}
.site{background:#fff;border-radius:6px;padding:12px 16px;margin:10px 0;box-shadow:0 1px 2px #0002}
.site h3{margin:0 0 4px;font-size:15px;word-break:break-all}
.site .facts{color:#5b6875;margin-bottom:6px}
.charts{display:flex;flex-wrap:wrap;gap:18px;align-items:flex-start}
.legend span{display:inline-block;margin-right:12px;font-size:12px;color:#5b6875}
.legend i{display:inline-block;width:10px;height:10px;margin-right:4px;border-radius:2px}
svg text{font:11px system-ui,sans-serif;fill:#5b6875}
)";

// A share from 0 to 1 as a percentage with one decimal: 0.953 gives "95.3 %".
std::string percent(double share) { return fmt::format("{:.1f} %", share * 100); }

// Value and label are escaped here, so callers pass plain text; the tone becomes a second class
// after "card".
std::string card(std::string_view value, std::string_view label, Tone tone) {
  return html::Element(
      "div", fmt::format("card {}", ToneClass(tone)),
      html::Element("div", "value", EscapeHtml(value)) + html::Element("div", "label", EscapeHtml(label)));
}

// A horizontal bar of the mean answered probe, one segment per phase.
std::string phaseBar(const SiteInsight& site, double width) {
  const auto phases = PhaseBreakdown(site);
  double total = 0;
  for (const auto& p : phases) total += p.mean;
  // A sum of zero leaves nothing to divide by, so a dash stands in for the chart.
  if (total <= 0) return "-";
  std::string svg = fmt::format(R"(<svg class="phases" width="{:.0f}" height="14" role="img">)", width);
  double x = 0;
  for (std::size_t i = 0; i < phases.size(); ++i) {
    // Each segment's width is its share of the summed means: means of 10, 30 and 60 ms over a
    // width of 220 give 22, 66 and 132 px, placed at x 0, 22 and 88.
    const double w = phases[i].mean / total * width;
    if (w > 0) {
      svg += html::SvgRect(fmt::format(R"(x="{:.1f}" y="0" width="{:.1f}" height="14")", x, w), kPhaseColours[i],
                           fmt::format("{} {}", phases[i].name, FormatMicros(phases[i].mean)));
    }
    x += w;
  }
  return svg + "</svg>";
}

std::string phaseLegend() {
  std::string out = R"(<div class="legend">)";
  for (std::size_t i = 0; i < kPhaseColours.size(); ++i) {
    // The last colour has no Phase of its own and is labelled kTransferName; every other index is
    // cast to the Phase it names, so the legend keeps phaseBar's index order of colours.
    const std::string_view name =
        i + 1 < kPhaseColours.size() ? PhaseName(static_cast<dbservice::Phase>(i)) : kTransferName;
    out += html::LegendItem(kPhaseColours[i], name);
  }
  return out + "</div>";
}

// The day by hour: the mean time of the hour's successes as bars, its
// failures as red marks above them, the day's p95 as a dashed line.
std::string latencyChart(const SiteInsight& site) {
  constexpr double kWidth = 480;
  constexpr double kHeight = 120;
  constexpr double kLeft = 48;
  constexpr double kTop = 14;
  constexpr double kBottom = 18;
  // With these constants the plot is 120 − 14 − 18 = 88 px high and each hour's slot is (480 − 48)
  // / 24 = 18 px wide.
  const double plot = kHeight - kTop - kBottom;
  const double slot = (kWidth - kLeft) / 24;
  // The scale's top is the larger of the day's p95 and every hour's mean success time, so no bar
  // or p95 line rises past the plot; a top of 0 leaves out the bars, the p95 line and the top
  // label.
  double top = site.p95.value_or(0);
  for (const auto& h : site.hours) {
    if (h.successful > 0)
      top = std::max(top, static_cast<double>(h.successfulTime) / static_cast<double>(h.successful));
  }
  std::string svg = fmt::format(R"(<svg class="latency" width="{:.0f}" height="{:.0f}" role="img">)", kWidth, kHeight);
  svg += fmt::format(R"(<title>Latency by hour of {}</title>)", EscapeHtml(site.url));
  svg += fmt::format(R"(<line x1="{0}" y1="{1:.1f}" x2="{2}" y2="{1:.1f}" stroke="#c8d0d8"/>)", kLeft, kTop + plot,
                     kWidth);
  svg += fmt::format(R"(<text x="0" y="{:.0f}">{}</text><text x="0" y="{:.0f}">0</text>)", kTop + 4,
                     top > 0 ? FormatMicros(top) : "", kTop + plot);
  for (int hour = 0; hour < 24; hour += 6) {
    svg += fmt::format(R"(<text x="{:.1f}" y="{:.0f}">{:02}h</text>)", kLeft + hour * slot, kHeight - 3, hour);
  }
  for (const auto& h : site.hours) {
    const double x = kLeft + h.hour * slot;
    if (h.successful > 0 && top > 0) {
      const double mean = static_cast<double>(h.successfulTime) / static_cast<double>(h.successful);
      // A bar's height is its mean over top times the plot, at least 1 px so a very quick hour
      // still shows: a top of 200 ms and a mean of 50 ms give 22 px, drawn from y 80 down to the
      // baseline at 102.
      const double bar = std::max(mean / top * plot, 1.0);
      svg += html::SvgRect(fmt::format(R"(x="{:.1f}" y="{:.1f}" width="{:.1f}" height="{:.1f}")", x + 1,
                                       kTop + plot - bar, slot - 2, bar),
                           kLatencyColour,
                           fmt::format("{:02}h: {} successes, mean {}", h.hour, h.successful, FormatMicros(mean)));
    }
    if (h.failed > 0) {
      // Failure marks sit in the band above the plot (y 2 to 10, with the plot starting at 14), so
      // they do not overlap the bars.
      svg += html::SvgRect(fmt::format(R"(x="{:.1f}" y="2" width="{:.1f}" height="8")", x + 1, slot - 2), kFailColour,
                           fmt::format("{:02}h: {} failures", h.hour, h.failed));
    }
  }
  if (site.p95 && top > 0) {
    // The line uses the bars' scale; since p95 is at most top, it lies between the plot's top at
    // 14 and its baseline.
    const double y = kTop + plot - *site.p95 / top * plot;
    svg += fmt::format(R"(<line x1="{}" y1="{:.1f}" x2="{}" y2="{:.1f}" stroke="#1d2733" stroke-dasharray="4 3">)",
                       kLeft, y, kWidth, y);
    svg += fmt::format("<title>p95 {}</title></line>", FormatMicros(*site.p95));
  }
  return svg + "</svg>";
}

std::string causesText(const SiteInsight& site) {
  std::string out;
  // Entries read "cause × count" in site.causes' own order, joined by commas; a site without
  // causes gets "-".
  for (const auto& [cause, count] : site.causes) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} × {}", common::CauseText(cause), count);
  }
  return out.empty() ? "-" : out;
}

// The day's totals, from one pass over its sites.
struct Totals {
  std::size_t sites = 0;
  std::int64_t ok = 0;
  std::int64_t failed = 0;
  std::int64_t undone = 0;
  std::size_t failing = 0;
  std::size_t dueSoon = 0;  // ending within the warning's days, the expired ones too
  std::size_t expired = 0;
  std::size_t wrongName = 0;                // for another name, not expired
  std::size_t wrongNameLater = 0;           // of those, the ones not ending within the warning's days
  std::vector<SiteInsight> firstWrongName;  // the first few of those, in the list's order
  std::size_t down = 0;
  BucketMedian p95s;

  // Each certificate is counted once. dueSoon already holds the expired ones and the wrong-name
  // ones ending soon, so only the wrong-name ones ending later are added. Urgent adds the expired
  // and the wrong-name ones, which turn the card bad.
  std::size_t Certificates() const { return dueSoon + wrongNameLater; }
  std::size_t Urgent() const { return expired + wrongName; }
};

util::Expected<Totals> totalsOf(dbservice::InsightReader& reader, std::int64_t now) {
  Totals t;
  RVX_TRY(reader.Read(dbservice::SiteList::ById, [&](const SiteInsight& s) -> util::Expected<void> {
    ++t.sites;
    t.ok += s.successful;
    t.failed += s.failed;
    t.undone += s.undone;
    if (s.failed > 0) ++t.failing;
    if (s.now && s.now->state == dbservice::SiteState::Down) ++t.down;
    // Only sites whose days left are known count here. With a warning of 30 days, a site at −2
    // days counts in dueSoon and expired, and a wrong-name one at 10 days in dueSoon and
    // wrongName. A wrong-name one at 90 days counts in wrongName and wrongNameLater, which gives
    // Certificates 3 and Urgent 3.
    if (const auto d = CertificateDaysLeft(s, now)) {
      if (*d < kCertificateWarningDays) ++t.dueSoon;
      if (*d < 0) {
        ++t.expired;
      } else if (CertificateForAnotherName(s)) {
        ++t.wrongName;
        if (*d >= kCertificateWarningDays) ++t.wrongNameLater;
        // Up to kListed sites are copied whole, in ById order; certificateSection sorts them
        // itself.
        if (t.firstWrongName.size() < kListed) t.firstWrongName.push_back(s);
      }
    }
    if (s.p95) t.p95s.Add(*s.p95);
    return {};
  }));
  return t;
}

std::string summary(const Totals& t) {
  // The success share leaves undone probes out: 90 ok and 10 failed give "90.0 %" whatever the
  // undone count, while the outcomes card adds all three.
  const double ran = static_cast<double>(t.ok + t.failed);
  std::string out = html::SectionStart("summary", "Summary") + R"(<div class="cards">)";
  out += card(fmt::format("{}", t.sites), "sites", Tone::Plain);
  out += card(fmt::format("{}", t.down), "down now", t.down > 0 ? Tone::Bad : Tone::Good);
  out += card(fmt::format("{}", t.ok + t.failed + t.undone), "outcomes", Tone::Plain);
  out += card(ran > 0 ? percent(static_cast<double>(t.ok) / ran) : "-", "successful",
              t.failed > 0 ? Tone::Warning : Tone::Good);
  out += card(fmt::format("{}", t.failing), "failing sites", t.failing > 0 ? Tone::Bad : Tone::Good);
  out += card(fmt::format("{}", t.failed), "failed probes", t.failed > 0 ? Tone::Bad : Tone::Good);
  out += card(fmt::format("{}", t.undone), "not probed in time", t.undone > 0 ? Tone::Warning : Tone::Good);
  out += card(FormatMicros(t.p95s.Median()), "median p95 of sites", Tone::Plain);
  // The tone is bad when any certificate is expired or for another name, and only warns when the
  // count holds nothing but certificates ending soon.
  out += card(fmt::format("{}", t.Certificates()),
              fmt::format("certificates failing or ending ≤ {} days", kCertificateWarningDays),
              t.Urgent() > 0         ? Tone::Bad
              : t.Certificates() > 0 ? Tone::Warning
                                     : Tone::Good);
  return out + "</div></section>";
}

// The first `limit` sites of `list`.
util::Expected<std::vector<SiteInsight>> firstOf(dbservice::InsightReader& reader, dbservice::SiteList list,
                                                 std::size_t limit, std::int64_t endsBefore = 0) {
  // `limit` and `endsBefore` go straight to reader.Read, which makes the cut; every list except
  // the certificate one passes the default endsBefore of 0.
  std::vector<SiteInsight> sites;
  RVX_TRY(reader.Read(
      list,
      [&sites](const SiteInsight& s) -> util::Expected<void> {
        sites.push_back(s);
        return {};
      },
      static_cast<std::int64_t>(limit), endsBefore));
  return sites;
}

// The site's state now, and since when: "down since 2030-01-15 10:00".
std::string stateBadge(const SiteInsight& s) {
  // Down gets the classes "state bad", up gets "state good", and any other or unknown state plain
  // "state"; the since time is added only when the store has one.
  const bool down = s.now && s.now->state == dbservice::SiteState::Down;
  const bool up = s.now && s.now->state == dbservice::SiteState::Up;
  std::string text(StateText(s));
  if (s.now && s.now->since) text += " since " + FormatLocalTime(*s.now->since);
  return html::Element("span", fmt::format("state{}", down ? " bad" : up ? " good" : ""), text);
}

std::string failingSection(const std::vector<SiteInsight>& failing) {
  std::string out = html::SectionStart("failing", "Failing sites");
  if (failing.empty()) return out + html::None("No site failed this day.") + "</section>";
  out += html::TableHead({"Site", "Now", "Failed", "Share", "Last failure", "At", "Causes"});
  for (const auto& s : failing) {
    // SiteRow supplies the URL cell, so these six cells plus it line up with the seven headings; a
    // new column needs a heading and a cell.
    out +=
        html::SiteRow(s.url, html::Td(stateBadge(s)) + html::Num(fmt::format("{}", s.failed), "bad") +
                                 html::Num(percent(FailureRatio(s))) + html::Td(EscapeHtml(LastFailureText(s)), "bad") +
                                 html::Num(s.lastFailureAt ? FormatLocalTime(*s.lastFailureAt) : "-") +
                                 html::Td(EscapeHtml(causesText(s))));
  }
  return out + "</table></section>";
}

std::string slowestSection(const std::vector<SiteInsight>& slow) {
  std::string out = html::SectionStart("slowest", "Slowest sites");
  if (slow.empty()) return out + html::None("No site answered this day.") + "</section>";
  out += phaseLegend();
  out += html::TableHead({"Site", "p50", "p95", "p99", "Slowest phase", "Phases"});
  for (const auto& s : slow) {
    const auto phase = SlowestPhase(s);
    out += html::SiteRow(
        s.url, html::Num(FormatMicros(s.p50)) + html::Num(FormatMicros(s.p95)) + html::Num(FormatMicros(s.p99)) +
                   html::Td(phase ? fmt::format("{} {}", phase->name, FormatMicros(phase->mean)) : "-") +
                   html::Td(phaseBar(s, 220)));
  }
  return out + "</table></section>";
}

// The certificates to act on, the most urgent first: the expired ones,
// those for another name, then those ending within the warning's days,
// each group soonest ending first. `due` are the first of the day's
// certificates ending within those days.
std::string certificateSection(const ReportContext& context, const Totals& totals,
                               const std::vector<SiteInsight>& due) {
  std::string out = html::SectionStart(
      "certificates",
      fmt::format("Certificates expired, for another name or ending within {} days", kCertificateWarningDays));
  // rows points into `due` and totals.firstWrongName, both owned by the caller for this call, so
  // no site is copied again.
  std::vector<const SiteInsight*> rows;
  const auto expired = [&context](const SiteInsight& s) { return DaysLeft(s.certificate->notAfter, context.now) < 0; };
  for (const auto& s : due) {
    if (expired(s)) rows.push_back(&s);
  }
  std::vector<const SiteInsight*> wrongName;
  wrongName.reserve(totals.firstWrongName.size());
  for (const auto& s : totals.firstWrongName) wrongName.push_back(&s);
  // stable_sort orders the wrong-name sites by end date and keeps ById order between equal dates.
  std::stable_sort(wrongName.begin(), wrongName.end(), [](const SiteInsight* a, const SiteInsight* b) {
    return a->certificate->notAfter < b->certificate->notAfter;
  });
  rows.insert(rows.end(), wrongName.begin(), wrongName.end());
  for (const auto& s : due) {
    // Wrong-name sites in `due` are skipped here because they already come from firstWrongName,
    // and the expired ones came first, so no site appears twice; an expired wrong-name certificate
    // shows as expired.
    if (!expired(s) && !CertificateForAnotherName(s)) rows.push_back(&s);
  }
  if (rows.size() > kListed) rows.resize(kListed);
  if (rows.empty()) {
    return out +
           html::None(fmt::format("No certificate expired, names another host or ends within {} days.",
                                  kCertificateWarningDays)) +
           "</section>";
  }
  out += html::TableHead({"Site", "Problem", "Ends", "Days left", "Issuer", "Seen"});
  for (const SiteInsight* s : rows) {
    const std::int64_t days = DaysLeft(s->certificate->notAfter, context.now);
    const bool anotherName = days >= 0 && CertificateForAnotherName(*s);
    // Expired wins over another name, as in totalsOf. The tone is bad under
    // kCertificateCriticalDays, warn under the warning's days, and none for a wrong-name
    // certificate ending later, whose problem cell is still bad.
    const std::string_view problem = days < 0 ? "expired" : anotherName ? "for another name" : "ends soon";
    const std::string_view soon = days < kCertificateCriticalDays  ? "bad"
                                  : days < kCertificateWarningDays ? "warn"
                                                                   : "";
    out += html::SiteRow(
        s->url, html::Td(problem, anotherName ? "bad" : soon) + html::Num(FormatUtcDate(s->certificate->notAfter)) +
                    html::Num(fmt::format("{}", days), soon) + html::Td(EscapeHtml(s->certificate->issuer)) +
                    html::Num(s->certificateSeenAt ? FormatLocalTime(*s->certificateSeenAt) : "-"));
  }
  out += "</table>";
  // Certificates() counts every one the totals saw, so with 35 there and 20 rows shown the note
  // says 15 more.
  if (totals.Certificates() > rows.size()) {
    out += html::None(fmt::format("{} more certificates: <code>rvx sites --day {}</code> lists them all.",
                                  totals.Certificates() - rows.size(), EscapeHtml(context.day)));
  }
  return out + "</section>";
}

// `charted` are the first of the day's `count` sites, the sites down now first, then worst first.
std::string siteSection(const ReportContext& context, const std::vector<SiteInsight>& charted, std::size_t count) {
  std::string out = html::SectionStart("sites", "Sites by hour");
  out +=
      html::Element("div", "legend",
                    html::LegendItem(kLatencyColour, "mean time of the hour's successes") +
                        html::LegendItem(kFailColour, "failures in the hour") + "<span>dashed: the day's p95</span>");
  for (const auto& s : charted) {
    // The facts join the state badge's markup with numbers and escaped texts; the last failure and
    // the certificate's days are added only when known.
    const auto days = CertificateDaysLeft(s, context.now);
    const std::string url = EscapeHtml(s.url);
    const std::string facts =
        fmt::format("{} · {} ok · {} failed · {} undone · p50 {} · p95 {} · p99 {}{}{}", stateBadge(s), s.successful,
                    s.failed, s.undone, FormatMicros(s.p50), FormatMicros(s.p95), FormatMicros(s.p99),
                    s.lastCause ? " · last failure " + EscapeHtml(LastFailureText(s)) : "",
                    days ? fmt::format(" · certificate {} days", *days) : "");
    out += fmt::format(R"(<article class="site" data-url="{0}"><h3>{0}</h3>)", url);
    out += html::Element("div", "facts", facts);
    out += html::Element("div", "charts", latencyChart(s) + html::Element("div", "", phaseBar(s, 300) + phaseLegend()));
    out += "</article>";
  }
  // `count` is all the day's sites from the totals, so with 3000 sites and 50 charted the note
  // says 2950 more.
  if (count > charted.size()) {
    out += html::None(fmt::format("{} more sites: <code>rvx sites --day {}</code> lists them all.",
                                  count - charted.size(), EscapeHtml(context.day)));
  }
  return out + "</section>";
}

}  // namespace

util::Expected<std::string> HtmlReport(const ReportContext& context, dbservice::InsightReader& reader,
                                       dbservice::InsightReader* yesterday) {
  using dbservice::SiteList;
  // The totals pass runs first and is the only read of every site; the lists after it read only
  // their first kListed or kCharted sites.
  RVX_TRY_ASSIGN(const Totals totals, totalsOf(reader, context.now));
  RVX_TRY_ASSIGN(const auto failing, firstOf(reader, SiteList::FailingWorstFirst, kListed));
  RVX_TRY_ASSIGN(const auto slowest, firstOf(reader, SiteList::SlowestFirst, kListed));
  // The bound is the warning's days past now at 86400 seconds a day: with now at 1000000 and 30
  // days it is 1000000 + 2592000 = 3592000.
  RVX_TRY_ASSIGN(const auto due, firstOf(reader, SiteList::CertificatesEndingFirst, kListed,
                                         context.now + kCertificateWarningDays * 86400));
  RVX_TRY_ASSIGN(const auto charted, firstOf(reader, SiteList::StateFirst, kCharted));
  // The since-yesterday markup is made before any of the page, so its error also stops the report
  // with nothing built; it is placed right after the summary.
  RVX_TRY_ASSIGN(const std::string since, SinceYesterdaySection(reader, yesterday, context.now));
  std::string page = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
  // Nothing but the page itself: no script, no request to anywhere.
  page += R"(<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">)";
  page += R"(<meta name="viewport" content="width=device-width, initial-scale=1">)";
  page += fmt::format("<title>Sites on {} — {}</title><style>{}</style></head><body>", EscapeHtml(context.host),
                      EscapeHtml(context.day), kStyle);
  page += fmt::format("<header><h1>Sites on {} — {}</h1><p>Made {} by rvx from the day's store.</p></header><main>",
                      EscapeHtml(context.host), EscapeHtml(context.day), FormatLocalTime(context.now));
  page += summary(totals);
  page += since;
  page += failingSection(failing);
  page += slowestSection(slowest);
  page += certificateSection(context, totals, due);
  page += siteSection(context, charted, totals.sites);
  page += "</main></body></html>\n";
  return page;
}

}  // namespace insightcli
