/*
 * Gathers one URL's record day by day. LastDays turns a moment into that local day and the ones
 * before it, newest first, each with its store path. ReadHistory opens each store that exists and
 * takes the URL's insight from it, and HistoryTable and HistoryJson render the list. A day may
 * have no store, a store without the URL, or the URL's figures, and both renderers keep the three
 * apart.
 */
#include "history.hpp"

#include "common/helpers.hpp"
#include "jsonout.hpp"
#include "present.hpp"
#include "terminal.hpp"
#include "texttable.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace insightcli {

namespace {

// The causes a day's line names, most frequent first.
constexpr std::size_t kTopCauses = 3;

// Takes causes in their stored order, up to kTopCauses, as "cause count" joined by commas; no
// cause gives "-".
std::string causesCell(const dbservice::SiteInsight& site) {
  std::string out;
  for (std::size_t i = 0; i < site.causes.size() && i < kTopCauses; ++i) {
    out += fmt::format("{}{} {}", i > 0 ? ", " : "", common::CauseText(site.causes[i].first), site.causes[i].second);
  }
  return out.empty() ? "-" : out;
}

// Days left on the certificate as seen that day, counted from when it was seen.
std::optional<std::int64_t> certificateDays(const dbservice::SiteInsight& site) {
  // Both the certificate and when it was seen are needed; counting from the seeing, not from now,
  // keeps an old day's figure as it stood.
  if (!site.certificate || !site.certificateSeenAt) return std::nullopt;
  return DaysLeft(site.certificate->notAfter, *site.certificateSeenAt);
}

}  // namespace

std::vector<StoreDay> LastDays(std::int64_t at, int days) {
  // Noon of each local day: a day of 23 or 25 hours still lands in it.
  const std::time_t t = static_cast<std::time_t>(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::vector<StoreDay> out;
  for (int i = 0; i < days; ++i) {
    std::tm noon = tm;
    // tm_mday may drop to 0 or below; mktime carries it into the month before, so day 2 less 3
    // becomes the last day but one of that month.
    noon.tm_mday -= i;
    noon.tm_hour = 12;
    noon.tm_min = 0;
    noon.tm_sec = 0;
    // -1 lets mktime decide whether daylight time is in force that day.
    noon.tm_isdst = -1;
    const auto when = std::chrono::system_clock::from_time_t(std::mktime(&noon));
    out.push_back(StoreDay{common::GetDate(false, when), common::GetDBPath(false, when)});
  }
  return out;
}

util::Expected<std::vector<HistoryDay>> ReadHistory(const std::string& url, const std::vector<StoreDay>& days) {
  std::vector<HistoryDay> out;
  for (const StoreDay& day : days) {
    // Not stored and without a site unless the store exists.
    HistoryDay entry{day.day, false, std::nullopt};
    // A failed existence check or open ends the whole history with that error; no part of the list
    // is returned.
    RVX_TRY_ASSIGN(const bool exists, common::IsDatabaseExists(day.path));
    if (exists) {
      auto reader = dbservice::InsightReader::Open(day.path);
      if (!reader)
        return util::Unexpected(util::Error::Wrap(std::move(reader).error(), fmt::format("read {}", day.path)));
      auto site = reader->Site(url);
      if (!site) return util::Unexpected(util::Error::Wrap(std::move(site).error(), fmt::format("read {}", day.path)));
      // An empty result leaves stored true without a site, which both renderers show as not
      // listed.
      entry.stored = true;
      entry.site = std::move(*site);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::string HistoryTable(const std::string& url, const std::vector<HistoryDay>& days) {
  using Align = TextTable::Align;
  // Widths fixed ahead: a day's line is written as it is read.
  const TextTable table({{"DAY", Align::Left, 10},
                         {"PROBES", Align::Right, 7},
                         {"FAILED", Align::Right, 7},
                         {"UNDONE", Align::Right, 7},
                         {"P50", Align::Right, 8},
                         {"P95", Align::Right, 8},
                         {"CERT", Align::Left, 5},
                         {"CAUSES", Align::Left}});
  // days.size() counts every day asked for, stored or not.
  std::string out = fmt::format("{}, the last {} days\n", TerminalSafe(url), days.size());
  out += table.Headings() + "\n";
  for (const HistoryDay& d : days) {
    if (!d.site) {
      out += table.Line({d.day, d.stored ? "not in the day's list" : "no store"}) + "\n";
      continue;
    }
    const dbservice::SiteInsight& s = *d.site;
    const auto certificate = certificateDays(s);
    // PROBES is successful plus failed; undone probes are counted apart.
    out += table.Line({d.day, fmt::format("{}", s.successful + s.failed), fmt::format("{}", s.failed),
                       fmt::format("{}", s.undone), FormatMicros(s.p50), FormatMicros(s.p95),
                       certificate ? fmt::format("{}d", *certificate) : "-", causesCell(s)}) +
           "\n";
  }
  return out;
}

std::string HistoryJson(const std::string& url, const std::vector<HistoryDay>& days) {
  util::json::Writer w = JsonWriter();
  // Keys go in alphabetical order in both kinds of object, url last in each.
  w.BeginArray();
  for (const HistoryDay& d : days) {
    w.BeginObject();
    if (d.site) {
      const dbservice::SiteInsight& s = *d.site;
      w.Key("causes").BeginArray();
      for (const auto& [cause, count] : s.causes) {
        w.BeginObject().Key("cause").String(common::CauseKey(cause)).Key("count").Int(count).EndObject();
      }
      w.EndArray();
      w.Key("certificate_days_left");
      IntOrNull(w, certificateDays(s));
      w.Key("day").String(d.day);
      w.Key("failed").Int(s.failed);
      w.Key("listed").Bool(true);
      w.Key("p50_us");
      DoubleOrNull(w, s.p50);
      w.Key("p95_us");
      DoubleOrNull(w, s.p95);
      w.Key("stored").Bool(d.stored);
      w.Key("successful").Int(s.successful);
      w.Key("undone").Int(s.undone);
    } else {
      w.Key("day").String(d.day);
      w.Key("listed").Bool(false);
      w.Key("stored").Bool(d.stored);
    }
    w.Key("url").String(url);
    w.EndObject();
  }
  w.EndArray();
  return w.Take() + "\n";
}

}  // namespace insightcli
