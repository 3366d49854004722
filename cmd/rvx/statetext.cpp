/*
 * Words a site's current probe record the way rvx shows it. A site without a record reads "not yet
 * probed" as text, "unknown" as a key, and 0 as its run length. FormatRfc3339 turns instants into
 * local-time strings with their UTC offset.
 */
#include "statetext.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

namespace insightcli {

std::string_view StateText(const dbservice::SiteInsight& site) {
  if (!site.now) return "not yet probed";
  return dbservice::StateKey(site.now->state);
}

std::string_view StateKey(const dbservice::SiteInsight& site) {
  return dbservice::StateKey(site.now ? site.now->state : dbservice::SiteState::Unknown);
}

std::int64_t Consecutive(const dbservice::SiteInsight& site) {
  if (!site.now) return 0;
  // A failure streak takes precedence: with consecutiveFailed at 3 and consecutiveSuccessful at 0
  // the result is 3, and only when no failure is counted is the success count used.
  return site.now->consecutiveFailed > 0 ? site.now->consecutiveFailed : site.now->consecutiveSuccessful;
}

std::string FormatRfc3339(std::int64_t at) {
  const auto t = static_cast<std::time_t>(at);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return "";
  // tm_gmtoff is seconds east of UTC, so -16200 becomes -270 minutes, which labs splits into 4
  // hours and 30 minutes and the format prints as "-04:30".
  const long offset = tm.tm_gmtoff / 60;
  const long hours = std::labs(offset) / 60;
  const long minutes = std::labs(offset) % 60;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+', hours, minutes);
}

}  // namespace insightcli
