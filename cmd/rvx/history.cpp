#include "history.hpp"

#include "common/helpers.hpp"
#include "present.hpp"
#include "terminal.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

namespace insightcli {

namespace {

// The causes a day's line names, most frequent first.
constexpr std::size_t kTopCauses = 3;

std::string causesCell(const dbservice::SiteInsight& site) {
  std::string out;
  for (std::size_t i = 0; i < site.causes.size() && i < kTopCauses; ++i) {
    out += fmt::format("{}{} {}", i > 0 ? ", " : "", common::CauseText(site.causes[i].first), site.causes[i].second);
  }
  return out.empty() ? "-" : out;
}

// Days left on the certificate as seen that day, counted from when it was seen.
std::optional<std::int64_t> certificateDays(const dbservice::SiteInsight& site) {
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
    noon.tm_mday -= i;
    noon.tm_hour = 12;
    noon.tm_min = 0;
    noon.tm_sec = 0;
    noon.tm_isdst = -1;
    const auto when = std::chrono::system_clock::from_time_t(std::mktime(&noon));
    out.push_back(StoreDay{common::GetDate(false, when), common::GetDBPath(false, when)});
  }
  return out;
}

util::Expected<std::vector<HistoryDay>> ReadHistory(const std::string& url, const std::vector<StoreDay>& days) {
  std::vector<HistoryDay> out;
  for (const StoreDay& day : days) {
    HistoryDay entry{day.day, false, std::nullopt};
    RVX_TRY_ASSIGN(const bool exists, common::IsDatabaseExists(day.path));
    if (exists) {
      auto reader = dbservice::InsightReader::Open(day.path);
      if (!reader)
        return util::Unexpected(util::Error::Wrap(std::move(reader).error(), fmt::format("read {}", day.path)));
      auto site = reader->Site(url);
      if (!site) return util::Unexpected(util::Error::Wrap(std::move(site).error(), fmt::format("read {}", day.path)));
      entry.stored = true;
      entry.site = std::move(*site);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::string HistoryTable(const std::string& url, const std::vector<HistoryDay>& days) {
  std::string out = fmt::format("{}, the last {} days\n", TerminalSafe(url), days.size());
  out += fmt::format("{:<10}  {:>7}  {:>7}  {:>7}  {:>8}  {:>8}  {:<5}  {}\n", "DAY", "PROBES", "FAILED", "UNDONE",
                     "P50", "P95", "CERT", "CAUSES");
  for (const HistoryDay& d : days) {
    if (!d.site) {
      out += fmt::format("{:<10}  {}\n", d.day, d.stored ? "not in the day's list" : "no store");
      continue;
    }
    const dbservice::SiteInsight& s = *d.site;
    const auto days = certificateDays(s);
    // Padded by hand: "µs" is one column but two bytes.
    const auto cell = [](const std::string& text, std::size_t width) {
      std::size_t columns = 0;
      for (const char c : text) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
      return std::string(columns < width ? width - columns : 0, ' ') + text;
    };
    out += fmt::format("{:<10}  {:>7}  {:>7}  {:>7}  {}  {}  {:<5}  {}\n", d.day, s.successful + s.failed, s.failed,
                       s.undone, cell(FormatMicros(s.p50), 8), cell(FormatMicros(s.p95), 8),
                       days ? fmt::format("{}d", *days) : "-", causesCell(s));
  }
  return out;
}

std::string HistoryJson(const std::string& url, const std::vector<HistoryDay>& days) {
  nlohmann::json list = nlohmann::json::array();
  for (const HistoryDay& d : days) {
    nlohmann::json j = {{"day", d.day}, {"url", url}, {"stored", d.stored}, {"listed", d.site.has_value()}};
    if (d.site) {
      const dbservice::SiteInsight& s = *d.site;
      nlohmann::json causes = nlohmann::json::array();
      for (const auto& [cause, count] : s.causes)
        causes.push_back({{"cause", common::CauseKey(cause)}, {"count", count}});
      const auto certDays = certificateDays(s);
      j.update({{"successful", s.successful},
                {"failed", s.failed},
                {"undone", s.undone},
                {"p50_us", s.p50 ? nlohmann::json(*s.p50) : nlohmann::json(nullptr)},
                {"p95_us", s.p95 ? nlohmann::json(*s.p95) : nlohmann::json(nullptr)},
                {"causes", causes},
                {"certificate_days_left", certDays ? nlohmann::json(*certDays) : nlohmann::json(nullptr)}});
    }
    list.push_back(std::move(j));
  }
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace insightcli
