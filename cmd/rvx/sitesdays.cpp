/*
 * Ranks today's sites over several daily stores. It opens today's store and each earlier one that
 * exists, then sums every site of today with its entries in the earlier stores into an OverDays.
 * From the merged latency histogram it derives p50 and p95, and it keeps the worst sites in a
 * bounded heap ordered by worse. Sites found only in earlier stores are not read. The kept sites
 * are sorted worst first and written as one JSON array or as a table.
 */
#include "sitesdays.hpp"

#include "common/helpers.hpp"
#include "dbservice/histogram.hpp"
#include "jsonout.hpp"
#include "present.hpp"
#include "terminal.hpp"
#include "texttable.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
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
  // Latency histogram from bucket to count, summed over the days and dropped in Finish.
  std::map<int, std::int64_t> latency;
  std::map<common::Cause, std::int64_t> causes;
  std::optional<common::Certificate> certificate;  // the newest day's
  std::optional<double> p50;
  std::optional<double> p95;
  // The exact fastest and slowest success over the days, while every day
  // with a success kept them.
  std::optional<std::int64_t> fastest;
  std::optional<std::int64_t> slowest;
  // Turns false for good once a day with successes lacks its fastest or slowest.
  bool rangeWhole = true;

  void Add(const SiteInsight& s) {
    ++daysStored;
    successful += s.successful;
    failed += s.failed;
    undone += s.undone;
    if (s.failed > 0) ++daysFailing;
    for (const auto& [bucket, count] : s.latency) latency[bucket] += count;
    for (const auto& [cause, count] : s.causes) causes[cause] += count;
    // Today's insight is added first and the earlier days newest first, so the first certificate
    // found is the newest one seen.
    if (!certificate && s.certificate) certificate = s.certificate;
    if (s.successful == 0) return;
    // A day with successes but no extremes leaves the range unknown; Finish then drops what was
    // gathered.
    if (!s.fastest || !s.slowest) {
      rangeWhole = false;
      return;
    }
    // value_or makes the first day's value its own bound.
    fastest = std::min(fastest.value_or(*s.fastest), *s.fastest);
    slowest = std::max(slowest.value_or(*s.slowest), *s.slowest);
  }
  void Finish() {
    const std::vector<std::pair<int, std::int64_t>> counts(latency.begin(), latency.end());
    if (!rangeWhole) fastest = slowest = std::nullopt;
    // The percentiles come from the merged buckets; the exact extremes go along only while the
    // range is whole.
    p50 = dbservice::WithinRange(dbservice::HistogramPercentile(counts, 50), fastest, slowest);
    p95 = dbservice::WithinRange(dbservice::HistogramPercentile(counts, 95), fastest, slowest);
    // Only the percentiles are needed from here on, so each OverDays held in the heap keeps no
    // histogram.
    latency.clear();
  }
  double FailureShare() const {
    const std::int64_t ran = successful + failed;
    return ran > 0 ? static_cast<double>(failed) / static_cast<double>(ran) : 0.0;
  }
  std::optional<common::Cause> TopCause() const {
    std::optional<std::pair<common::Cause, std::int64_t>> top;
    for (const auto& c : causes) {
      // The strict comparison keeps the first of equal counts, and the map runs in Cause order, so
      // a tie goes to the lower cause.
      if (!top || c.second > top->second) top = c;
    }
    return top ? std::optional(top->first) : std::nullopt;
  }
};

// The order of `rvx sites`: failure share, failures, p95, then the URL.
bool worse(const OverDays& a, const OverDays& b) {
  if (a.FailureShare() != b.FailureShare()) return a.FailureShare() > b.FailureShare();
  if (a.failed != b.failed) return a.failed > b.failed;
  // A missing p95 reads -1 and sorts after any non-negative one.
  if (a.p95.value_or(-1) != b.p95.value_or(-1)) return a.p95.value_or(-1) > b.p95.value_or(-1);
  return a.url < b.url;
}

}  // namespace

util::Expected<void> WriteWorstOverDays(const std::vector<StoreDay>& days, bool json, std::int64_t now,
                                        std::FILE* out) {
  RVX_TRY_ASSIGN(dbservice::InsightReader today, dbservice::InsightReader::Open(days.front().path));
  std::vector<std::unique_ptr<dbservice::InsightReader>> before;
  for (std::size_t i = 1; i < days.size(); ++i) {
    // An earlier store that is missing is skipped; an error while checking for it ends the
    // command.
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
    // With worse as the ordering, the heap's front is the least bad site; once one more than
    // kWorstOverDays is held, that site is popped.
    std::push_heap(worst.begin(), worst.end(), worse);
    if (worst.size() > kWorstOverDays) {
      std::pop_heap(worst.begin(), worst.end(), worse);
      worst.pop_back();
    }
    return {};
  }));
  // sort_heap orders by worse, which puts the worst site first.
  std::sort_heap(worst.begin(), worst.end(), worse);
  if (json) {
    util::json::Writer w = JsonWriter();
    w.BeginArray();
    for (const OverDays& s : worst) {
      const auto cause = s.TopCause();
      w.BeginObject();
      w.Key("certificate_days_left");
      IntOrNull(w, s.certificate ? std::optional(DaysLeft(s.certificate->notAfter, now)) : std::nullopt);
      w.Key("days_failing").Int(s.daysFailing);
      w.Key("days_stored").Int(s.daysStored);
      w.Key("failed").Int(s.failed);
      w.Key("p50_us");
      DoubleOrNull(w, s.p50);
      w.Key("p95_us");
      DoubleOrNull(w, s.p95);
      w.Key("successful").Int(s.successful);
      w.Key("top_cause");
      StringOrNull(w, cause ? std::optional(common::CauseKey(*cause)) : std::nullopt);
      w.Key("undone").Int(s.undone);
      w.Key("url").String(s.url);
      w.EndObject();
    }
    w.EndArray();
    const std::string text = w.Take() + "\n";
    std::fputs(text.c_str(), out);
    return {};
  }
  // Counts the days asked for and, apart from them, the stores that existed among them.
  fmt::print(out, "The worst {} of {} sites over {} days, {} to {} ({} of those days stored)\n", worst.size(), sites,
             days.size(), days.back().day, days.front().day, before.size() + 1);
  using Align = TextTable::Align;
  TextTable table({{"SITE", Align::Left},
                   {"OK", Align::Right, 8},
                   {"FAILED", Align::Right, 7},
                   {"UNDONE", Align::Right, 7},
                   {"P50", Align::Right, 8},
                   {"P95", Align::Right, 8},
                   {"DAYS FAILING", Align::Right, 12},
                   {"CERT", Align::Left, 6},
                   {"TOP CAUSE", Align::Left}});
  for (const OverDays& s : worst) table.Measure({TerminalSafe(s.url)});
  fmt::print(out, "{}\n", table.Headings());
  for (const OverDays& s : worst) {
    const auto cause = s.TopCause();
    fmt::print(out, "{}\n",
               table.Line({TerminalSafe(s.url), fmt::format("{}", s.successful), fmt::format("{}", s.failed),
                           fmt::format("{}", s.undone), FormatMicros(s.p50), FormatMicros(s.p95),
                           fmt::format("{} of {}", s.daysFailing, s.daysStored),
                           s.certificate ? fmt::format("{}d", DaysLeft(s.certificate->notAfter, now)) : "-",
                           cause ? std::string(common::CauseText(*cause)) : "-"}));
  }
  return {};
}

}  // namespace insightcli
