#include "sitestable.hpp"

#include "present.hpp"
#include "statetext.hpp"
#include "terminal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

namespace insightcli {

namespace {

constexpr std::string_view kRed = "\033[31m";
constexpr std::string_view kYellow = "\033[33m";
constexpr std::string_view kGreen = "\033[32m";
constexpr std::string_view kBold = "\033[1m";
constexpr std::string_view kReset = "\033[0m";

// Certificates this close to their end are flagged.
constexpr std::int64_t kCertificateWarningDays = 30;

// Display width of UTF-8 text: its code points ("µs" is two columns).
std::size_t width(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

struct Row {
  std::array<std::string, 12> cells;
  std::string_view colour;
};

std::string certificateCell(const dbservice::SiteInsight& site, std::int64_t now) {
  const auto days = CertificateDaysLeft(site, now);
  if (!days) return "-";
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
          {}};
  const auto days = CertificateDaysLeft(site, style.now);
  if (site.failed > 0) {
    row.colour = kRed;
  } else if (days && *days < kCertificateWarningDays) {
    row.colour = kYellow;
  } else if (site.successful > 0) {
    row.colour = kGreen;
  }
  return row;
}

nlohmann::json siteJson(const dbservice::SiteInsight& site, std::int64_t now) {
  const auto micros = [](const std::optional<double>& v) -> nlohmann::json {
    return v ? nlohmann::json(std::llround(*v)) : nlohmann::json(nullptr);
  };
  nlohmann::json phases = nlohmann::json::object();
  if (site.answered > 0) {
    for (std::size_t i = 0; i < dbservice::kPhaseCount; ++i) {
      std::string name(dbservice::kPhaseNames[i]);
      std::replace(name.begin(), name.end(), ' ', '_');
      phases[name] = {{"mean_us", std::llround(site.phases[i].mean)}, {"p95_us", micros(site.phases[i].p95)}};
    }
  }
  nlohmann::json causes = nlohmann::json::object();
  for (const auto& [cause, count] : site.causes) causes[std::string(common::CauseKey(cause))] = count;
  const auto slowest = SlowestPhase(site);
  return {
      {"url", site.url},
      {"count_successful", site.successful},
      {"count_failed", site.failed},
      {"count_undone", site.undone},
      {"average_time_us", site.averageTime},
      {"p50_us", micros(site.p50)},
      {"p95_us", micros(site.p95)},
      {"p99_us", micros(site.p99)},
      {"count_answered", site.answered},
      {"phases", phases},
      {"slowest_phase", slowest ? nlohmann::json{{"name", slowest->name}, {"mean_us", std::llround(slowest->mean)}}
                                : nlohmann::json(nullptr)},
      {"causes", causes},
      {"last_failure", site.lastCause ? nlohmann::json{{"cause", common::CauseKey(*site.lastCause)},
                                                       {"code", site.lastCode},
                                                       {"at", site.lastFailureAt.value_or(0)}}
                                      : nlohmann::json(nullptr)},
      {"state", StateKey(site)},
      {"since",
       site.now && site.now->since ? nlohmann::json(FormatRfc3339(*site.now->since)) : nlohmann::json(nullptr)},
      {"consecutive", Consecutive(site)},
      {"last_success", site.now && site.now->lastSuccessAt ? nlohmann::json(FormatRfc3339(*site.now->lastSuccessAt))
                                                           : nlohmann::json(nullptr)},
      {"certificate", site.certificate ? nlohmann::json{{"not_after", site.certificate->notAfter},
                                                        {"issuer", site.certificate->issuer},
                                                        {"days_left", DaysLeft(site.certificate->notAfter, now)}}
                                       : nlohmann::json(nullptr)},
  };
}

bool isDown(const dbservice::SiteInsight& site) { return site.now && site.now->state == dbservice::SiteState::Down; }

dbservice::SiteList listOf(Sites sites) {
  return sites == Sites::DownOnly ? dbservice::SiteList::DownWorstFirst : dbservice::SiteList::StateFirst;
}

}  // namespace

util::Expected<void> WriteSitesTable(const std::string& day, dbservice::InsightReader& reader, const TableStyle& style,
                                     std::FILE* out, Sites list) {
  const Row header{
      {"STATE", "SINCE", "SITE", "OK", "FAIL", "UNDONE", "P50", "P95", "P99", "SLOWEST PHASE", "LAST FAILURE", "CERT"},
      kBold};
  std::array<std::size_t, 12> widths{};
  const auto widen = [&widths](const Row& row) {
    for (std::size_t i = 0; i < row.cells.size(); ++i) widths[i] = std::max(widths[i], width(row.cells[i]));
  };
  widen(header);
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
    if (list == Sites::All || isDown(site)) widen(rowOf(site, style));
    return {};
  }));
  fmt::print(out, "{}: {} sites, {} down now, {} outcomes, {} failing, {} certificates ending within {} days\n", day,
             sites, down, probes, failing, dueSoon, kCertificateWarningDays);

  // Counts and times are right-aligned, words left-aligned.
  constexpr std::array<bool, 12> right = {false, false, false, true, true, true, true, true, true, false, false, true};
  std::string line;
  const auto print = [&](const Row& row) {
    line.clear();
    if (style.colour && !row.colour.empty()) line += row.colour;
    for (std::size_t i = 0; i < row.cells.size(); ++i) {
      const std::size_t pad = widths[i] - width(row.cells[i]);
      if (i > 0) line += "  ";
      if (right[i]) line.append(pad, ' ');
      line += row.cells[i];
      if (!right[i] && i + 1 < row.cells.size()) line.append(pad, ' ');
    }
    if (style.colour && !row.colour.empty()) line += kReset;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
  };
  print(header);
  return reader.Read(listOf(list), [&](const dbservice::SiteInsight& site) -> util::Expected<void> {
    print(rowOf(site, style));
    return {};
  });
}

util::Expected<void> WriteSitesJson(dbservice::InsightReader& reader, std::int64_t now, std::FILE* out, Sites list) {
  bool first = true;
  std::fputc('[', out);
  RVX_TRY(reader.Read(listOf(list), [&](const dbservice::SiteInsight& site) -> util::Expected<void> {
    if (!first) std::fputc(',', out);
    first = false;
    // A URL or issuer that is not valid UTF-8 must not end the output.
    const std::string entry = siteJson(site, now).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fwrite(entry.data(), 1, entry.size(), out);
    return {};
  }));
  std::fputs("]\n", out);
  return {};
}

}  // namespace insightcli
