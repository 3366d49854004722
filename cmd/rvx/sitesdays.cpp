#include "sitesdays.hpp"

#include "common/helpers.hpp"
#include "dbservice/histogram.hpp"
#include "present.hpp"
#include "terminal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

namespace insightcli {

namespace {

using dbservice::SiteInsight;

struct OverDays {
  std::string url;
  std::int64_t successful = 0;
  std::int64_t failed = 0;
  std::int64_t undone = 0;
  int daysFailing = 0;
  int daysStored = 0;
  std::map<int, std::int64_t> latency;
  std::map<common::Cause, std::int64_t> causes;
  std::optional<common::Certificate> certificate;  // the newest day's
  std::optional<double> p50;
  std::optional<double> p95;

  void Add(const SiteInsight& s) {
    ++daysStored;
    successful += s.successful;
    failed += s.failed;
    undone += s.undone;
    if (s.failed > 0) ++daysFailing;
    for (const auto& [bucket, count] : s.latency) latency[bucket] += count;
    for (const auto& [cause, count] : s.causes) causes[cause] += count;
    if (!certificate && s.certificate) certificate = s.certificate;
  }
  void Finish() {
    const std::vector<std::pair<int, std::int64_t>> counts(latency.begin(), latency.end());
    p50 = dbservice::HistogramPercentile(counts, 50);
    p95 = dbservice::HistogramPercentile(counts, 95);
    latency.clear();
  }
  double FailureShare() const {
    const std::int64_t ran = successful + failed;
    return ran > 0 ? static_cast<double>(failed) / static_cast<double>(ran) : 0.0;
  }
  std::optional<common::Cause> TopCause() const {
    std::optional<std::pair<common::Cause, std::int64_t>> top;
    for (const auto& c : causes) {
      if (!top || c.second > top->second) top = c;
    }
    return top ? std::optional(top->first) : std::nullopt;
  }
};

// The order of `rvx sites`: failure share, failures, p95, then the URL.
bool worse(const OverDays& a, const OverDays& b) {
  if (a.FailureShare() != b.FailureShare()) return a.FailureShare() > b.FailureShare();
  if (a.failed != b.failed) return a.failed > b.failed;
  if (a.p95.value_or(-1) != b.p95.value_or(-1)) return a.p95.value_or(-1) > b.p95.value_or(-1);
  return a.url < b.url;
}

std::string padLeft(const std::string& text, std::size_t width) {
  std::size_t columns = 0;
  for (const char c : text) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return std::string(columns < width ? width - columns : 0, ' ') + text;
}

}  // namespace

util::Expected<void> WriteWorstOverDays(const std::vector<StoreDay>& days, bool json, std::int64_t now,
                                        std::FILE* out) {
  RVX_TRY_ASSIGN(dbservice::InsightReader today, dbservice::InsightReader::Open(days.front().path));
  std::vector<std::unique_ptr<dbservice::InsightReader>> before;
  for (std::size_t i = 1; i < days.size(); ++i) {
    RVX_TRY_ASSIGN(const bool exists, common::IsDatabaseExists(days[i].path));
    if (!exists) continue;
    auto reader = dbservice::InsightReader::Open(days[i].path);
    if (!reader)
      return util::Unexpected(util::Error::Wrap(std::move(reader).error(), fmt::format("read {}", days[i].path)));
    before.push_back(std::make_unique<dbservice::InsightReader>(std::move(*reader)));
  }
  // A heap of the worst so far, its best on top: one site more than shown at most.
  std::vector<OverDays> worst;
  std::size_t sites = 0;
  RVX_TRY(today.Read(dbservice::SiteList::ById, [&](const SiteInsight& s) -> util::Expected<void> {
    ++sites;
    OverDays site;
    site.url = s.url;
    site.Add(s);
    for (const auto& reader : before) {
      RVX_TRY_ASSIGN(const auto earlier, reader->Site(s.url));
      if (earlier) site.Add(*earlier);
    }
    site.Finish();
    worst.push_back(std::move(site));
    std::push_heap(worst.begin(), worst.end(), worse);
    if (worst.size() > kWorstOverDays) {
      std::pop_heap(worst.begin(), worst.end(), worse);
      worst.pop_back();
    }
    return {};
  }));
  std::sort_heap(worst.begin(), worst.end(), worse);
  if (json) {
    nlohmann::json list = nlohmann::json::array();
    for (const OverDays& s : worst) {
      const auto cause = s.TopCause();
      list.push_back({{"url", s.url},
                      {"successful", s.successful},
                      {"failed", s.failed},
                      {"undone", s.undone},
                      {"days_stored", s.daysStored},
                      {"days_failing", s.daysFailing},
                      {"p50_us", s.p50 ? nlohmann::json(*s.p50) : nlohmann::json(nullptr)},
                      {"p95_us", s.p95 ? nlohmann::json(*s.p95) : nlohmann::json(nullptr)},
                      {"top_cause", cause ? nlohmann::json(common::CauseKey(*cause)) : nlohmann::json(nullptr)},
                      {"certificate_days_left", s.certificate ? nlohmann::json(DaysLeft(s.certificate->notAfter, now))
                                                              : nlohmann::json(nullptr)}});
    }
    const std::string text = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fputs(text.c_str(), out);
    return {};
  }
  fmt::print(out, "The worst {} of {} sites over {} days, {} to {} ({} of those days stored)\n", worst.size(), sites,
             days.size(), days.back().day, days.front().day, before.size() + 1);
  std::size_t urlWidth = 4;
  for (const OverDays& s : worst) urlWidth = std::max(urlWidth, TerminalSafe(s.url).size());
  fmt::print(out, "{:<{}}  {:>8}  {:>7}  {:>7}  {:>8}  {:>8}  {:>12}  {:<6}  {}\n", "SITE", urlWidth, "OK", "FAILED",
             "UNDONE", "P50", "P95", "DAYS FAILING", "CERT", "TOP CAUSE");
  for (const OverDays& s : worst) {
    const auto cause = s.TopCause();
    fmt::print(out, "{:<{}}  {:>8}  {:>7}  {:>7}  {}  {}  {:>12}  {:<6}  {}\n", TerminalSafe(s.url), urlWidth,
               s.successful, s.failed, s.undone, padLeft(FormatMicros(s.p50), 8), padLeft(FormatMicros(s.p95), 8),
               fmt::format("{} of {}", s.daysFailing, s.daysStored),
               s.certificate ? fmt::format("{}d", DaysLeft(s.certificate->notAfter, now)) : "-",
               cause ? std::string(common::CauseText(*cause)) : "-");
  }
  return {};
}

}  // namespace insightcli
