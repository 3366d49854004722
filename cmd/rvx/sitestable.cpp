/*
 * Writes one day's sites as a coloured text table or as a JSON array. The table reads the store
 * twice. A first pass by id counts the totals for the summary line and measures the rows that will
 * print. A second pass in the list's order prints the headings and each row in its tone. rowOf
 * builds the cells for both passes, so measured and printed rows match. The JSON streams one
 * object per site between brackets, each from its own writer, with keys in alphabetical order.
 */
#include "sitestable.hpp"

#include "jsonout.hpp"
#include "present.hpp"
#include "presentation.hpp"
#include "statetext.hpp"
#include "terminal.hpp"
#include "texttable.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

namespace insightcli {

namespace {

// Counts and times are right-aligned, words left-aligned.
TextTable sitesTable() {
  using Align = TextTable::Align;
  // rowOf fills its cells in this column order.
  return TextTable({{"STATE", Align::Left},
                    {"SINCE", Align::Left},
                    {"SITE", Align::Left},
                    {"OK", Align::Right},
                    {"FAIL", Align::Right},
                    {"UNDONE", Align::Right},
                    {"P50", Align::Right},
                    {"P95", Align::Right},
                    {"P99", Align::Right},
                    {"SLOWEST PHASE", Align::Left},
                    {"LAST FAILURE", Align::Left},
                    {"CERT", Align::Right}});
}

struct Row {
  std::vector<std::string> cells;
  Tone tone = Tone::Plain;
};

std::string certificateCell(const dbservice::SiteInsight& site, std::int64_t now) {
  const auto days = CertificateDaysLeft(site, now);
  if (!days) return "-";
  // -3 days reads "expired 3d ago"; 0 reads "0d".
  if (*days < 0) return fmt::format("expired {}d ago", -*days);
  return fmt::format("{}d", *days);
}

Row rowOf(const dbservice::SiteInsight& site, const TableStyle& style) {
  const auto slowest = SlowestPhase(site);
  Row row{{std::string(StateText(site)), site.now && site.now->since ? FormatLocalTime(*site.now->since) : "-",
           TerminalSafe(site.url), fmt::format("{}", site.successful), fmt::format("{}", site.failed),
           fmt::format("{}", site.undone), FormatMicros(site.p50), FormatMicros(site.p95), FormatMicros(site.p99),
           slowest ? fmt::format("{} {}", slowest->name, FormatMicros(slowest->mean)) : "-",
           site.lastCause ? LastFailureText(site) : "-", certificateCell(site, style.now)},
          Tone::Plain};
  const auto days = CertificateDaysLeft(site, style.now);
  // Failures outrank a certificate due soon, which outranks successes; a site with no outcome
  // stays plain.
  if (site.failed > 0) {
    row.tone = Tone::Bad;
  } else if (days && *days < kCertificateWarningDays) {
    row.tone = Tone::Warning;
  } else if (site.successful > 0) {
    row.tone = Tone::Good;
  }
  return row;
}

// Micros as whole microseconds.
std::optional<std::int64_t> wholeMicros(const std::optional<double>& micros) {
  // llround rounds halves away from zero: 12.5 gives 13.
  return micros ? std::optional<std::int64_t>(std::llround(*micros)) : std::nullopt;
}

void writeSite(util::json::Writer& w, const dbservice::SiteInsight& site, std::int64_t now) {
  w.BeginObject();
  w.Key("average_time_us").Int(site.averageTime);
  w.Key("causes").BeginObject();
  std::map<std::string_view, std::int64_t> causes;
  // Re-keyed through a map so the causes come out sorted by their key text, not in Cause order.
  for (const auto& [cause, count] : site.causes) causes.emplace(common::CauseKey(cause), count);
  for (const auto& [key, count] : causes) w.Key(key).Int(count);
  w.EndObject();
  w.Key("certificate");
  if (site.certificate) {
    w.BeginObject();
    w.Key("days_left").Int(DaysLeft(site.certificate->notAfter, now));
    w.Key("issuer").String(site.certificate->issuer);
    w.Key("not_after").Int(site.certificate->notAfter);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("consecutive").Int(Consecutive(site));
  w.Key("count_answered").Int(site.answered);
  w.Key("count_failed").Int(site.failed);
  w.Key("count_successful").Int(site.successful);
  w.Key("count_undone").Int(site.undone);
  w.Key("last_failure");
  if (site.lastCause) {
    w.BeginObject();
    // 0 when the failure's time is unknown.
    w.Key("at").Int(site.lastFailureAt.value_or(0));
    w.Key("cause").String(common::CauseKey(*site.lastCause));
    w.Key("code").Int(site.lastCode);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("last_success");
  StringOrNull(w, site.now && site.now->lastSuccessAt
                      ? std::optional<std::string>(FormatRfc3339(*site.now->lastSuccessAt))
                      : std::nullopt);
  w.Key("p50_us");
  IntOrNull(w, wholeMicros(site.p50));
  w.Key("p95_us");
  IntOrNull(w, wholeMicros(site.p95));
  w.Key("p99_us");
  IntOrNull(w, wholeMicros(site.p99));
  w.Key("phases").BeginObject();
  // With no answered probe the phases object stays empty; otherwise the phases are sorted by key,
  // so first_byte comes before tls.
  if (site.answered > 0) {
    std::map<std::string_view, const dbservice::PhaseSummary*> phases;
    for (std::size_t i = 0; i < dbservice::kPhaseCount; ++i) {
      phases.emplace(PhaseKey(static_cast<dbservice::Phase>(i)), &site.phases[i]);
    }
    for (const auto& [key, phase] : phases) {
      w.Key(key).BeginObject();
      w.Key("mean_us").Int(std::llround(phase->mean));
      w.Key("p95_us");
      IntOrNull(w, wholeMicros(phase->p95));
      w.EndObject();
    }
  }
  w.EndObject();
  w.Key("since");
  StringOrNull(
      w, site.now && site.now->since ? std::optional<std::string>(FormatRfc3339(*site.now->since)) : std::nullopt);
  w.Key("slowest_phase");
  if (const auto slowest = SlowestPhase(site)) {
    w.BeginObject();
    w.Key("mean_us").Int(std::llround(slowest->mean));
    w.Key("name").String(slowest->name);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("state").String(StateKey(site));
  w.Key("url").String(site.url);
  w.EndObject();
}

// A site with no current state counts as not down.
bool isDown(const dbservice::SiteInsight& site) { return site.now && site.now->state == dbservice::SiteState::Down; }

dbservice::SiteList listOf(Sites sites) {
  return sites == Sites::DownOnly ? dbservice::SiteList::DownWorstFirst : dbservice::SiteList::StateFirst;
}

}  // namespace

util::Expected<void> WriteSitesTable(const std::string& day, dbservice::InsightReader& reader, const TableStyle& style,
                                     std::FILE* out, Sites list) {
  TextTable table = sitesTable();
  std::size_t sites = 0;
  std::int64_t probes = 0;
  std::size_t failing = 0;
  std::size_t dueSoon = 0;
  std::size_t down = 0;
  RVX_TRY(reader.Read(dbservice::SiteList::ById, [&](const dbservice::SiteInsight& site) -> util::Expected<void> {
    ++sites;
    if (isDown(site)) ++down;
    // Each site's counters fit (the reader refuses others); their sum over the sites may not.
    if (__builtin_add_overflow(probes, site.successful + site.failed + site.undone, &probes)) {
      return util::Unexpected(util::Error::New("store damaged: more outcomes than can be counted"));
    }
    if (site.failed > 0) ++failing;
    if (const auto days = CertificateDaysLeft(site, style.now); days && *days < kCertificateWarningDays) ++dueSoon;
    // Only the rows that will print are measured, so a down-only list is as wide as its own rows;
    // the summary still counts every site.
    if (list == Sites::All || isDown(site)) table.Measure(rowOf(site, style).cells);
    return {};
  }));
  fmt::print(out, "{}: {} sites, {} down now, {} outcomes, {} failing, {} certificates ending within {} days\n", day,
             sites, down, probes, failing, dueSoon, kCertificateWarningDays);

  std::string line;
  // Reuses one buffer for every line and colours only when the style asks for it.
  const auto print = [&](std::string text, Tone tone) {
    line = style.colour ? Coloured(text, tone) : std::move(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
  };
  print(table.Headings(), Tone::Heading);
  // The second pass reads in the list's order; its error, if any, is the result.
  return reader.Read(listOf(list), [&](const dbservice::SiteInsight& site) -> util::Expected<void> {
    const Row row = rowOf(site, style);
    print(table.Line(row.cells), row.tone);
    return {};
  });
}

util::Expected<void> WriteSitesJson(dbservice::InsightReader& reader, std::int64_t now, std::FILE* out, Sites list) {
  bool first = true;
  std::fputc('[', out);
  RVX_TRY(reader.Read(listOf(list), [&](const dbservice::SiteInsight& site) -> util::Expected<void> {
    // A comma goes before each object but the first, so an empty store writes "[]".
    if (!first) std::fputc(',', out);
    first = false;
    // A writer per site keeps only one site's text in memory at a time.
    util::json::Writer w = JsonWriter();
    writeSite(w, site, now);
    std::fwrite(w.Text().data(), 1, w.Text().size(), out);
    return {};
  }));
  std::fputs("]\n", out);
  return {};
}

}  // namespace insightcli
