#pragma once

// `rvx sites`: the day's sites one line each, worst first, as a table for
// people or as JSON for scripts.

#include "dbservice/insight.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace insightcli {

struct TableStyle {
  bool colour = false;   // ANSI colours: red for failing sites, yellow for certificates due soon
  std::int64_t now = 0;  // seconds since the epoch, for the days left on certificates
};

// The summary line and the table of `sites` (already in the order to show),
// each line ending in "\n". `day` is "YYYY-MM-DD".
std::string SitesTable(const std::string& day, const std::vector<dbservice::SiteInsight>& sites,
                       const TableStyle& style);

// One compact JSON array of `sites` in their order, with a line break at the end.
std::string SitesJson(const std::vector<dbservice::SiteInsight>& sites, std::int64_t now);

}  // namespace insightcli
