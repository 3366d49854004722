#pragma once

// `rvx sites`: the day's sites one line each, worst first, as a table for
// people or as JSON for scripts.

#include "dbservice/insight.hpp"

#include <cstdint>
#include <cstdio>
#include <string>

namespace insightcli {

struct TableStyle {
  bool colour = false;   // ANSI colours: red for failing sites, yellow for certificates due soon
  std::int64_t now = 0;  // seconds since the epoch, for the days left on certificates
};

// Which sites are listed: all of them, the sites down now first, or only
// the sites down now; worst first within each.
enum class Sites { All, DownOnly };

// Writes to `out` the summary line and the table of the day's sites (the
// summary always counts them all), each line ending in "\n". `day` is
// "YYYY-MM-DD". Reads the store twice (the summary and the columns' widths,
// then the lines) and holds one site at a time; a read error comes before
// any line is written.
util::Expected<void> WriteSitesTable(const std::string& day, dbservice::InsightReader& reader, const TableStyle& style,
                                     std::FILE* out, Sites sites = Sites::All);

// Writes to `out` one compact JSON array of the day's sites, in the table's
// order, with a line break at the end, one site at a time.
util::Expected<void> WriteSitesJson(dbservice::InsightReader& reader, std::int64_t now, std::FILE* out,
                                    Sites sites = Sites::All);

}  // namespace insightcli
