#pragma once

// How the `rvx` command words a site's state now: the table's STATE and
// SINCE cells, and instants as RFC 3339 for scripts.

#include "dbservice/insight.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace insightcli {

// "up", "down", "unknown" (probed, not yet judged) or "not yet probed".
std::string_view StateText(const dbservice::SiteInsight& site);

// The state's JSON key: "up", "down" or "unknown" (also for a site not probed yet).
std::string_view StateKey(const dbservice::SiteInsight& site);

// The outcomes equal to the last one in a row; 0 for a site not probed yet.
std::int64_t Consecutive(const dbservice::SiteInsight& site);

// `at` (seconds since the epoch) in local time with its offset,
// "2030-01-15T10:30:00+01:00"; "" when the time cannot be had.
std::string FormatRfc3339(std::int64_t at);

}  // namespace insightcli
