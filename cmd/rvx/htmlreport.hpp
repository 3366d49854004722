#pragma once

// `rvx report --html FILE`: the day as one self-contained HTML page (no
// script, no request of its own; charts as inline SVG) for an administrator:
// the summary, the failing and the slowest sites, certificates ending within
// 30 days, and per site its state now, a latency chart by hour and its phases.

#include "dbservice/insight.hpp"
#include "util/html.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace insightcli {

struct ReportContext {
  std::string day;       // "YYYY-MM-DD"
  std::string host;      // the server's name
  std::int64_t now = 0;  // seconds since the epoch: generation time, days left on certificates
};

// The page of the day `reader` reads. It reads only what it shows: the
// day's totals in one pass, then the first sites of each list.
// `yesterday` reads the day before's store for the "since yesterday"
// section (nullptr: there is none).
util::Expected<std::string> HtmlReport(const ReportContext& context, dbservice::InsightReader& reader,
                                       dbservice::InsightReader* yesterday = nullptr);

using util::EscapeHtml;

}  // namespace insightcli
