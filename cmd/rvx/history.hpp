#pragma once

// `rvx history URL [--days N]`: one site across the daily stores, one line a
// day, newest first: its probes, failures, p50/p95, top causes and the days
// left on its certificate. The stores are only read.

#include "dbservice/insight.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace insightcli {

// One day of the history: its name, and the site as that day's store has it
// (nothing when there was no store, or the site was not in its list).
struct HistoryDay {
  std::string day;  // "YYYY-MM-DD"
  bool stored = false;
  std::optional<dbservice::SiteInsight> site;
};

// The `days` days up to the one of `at` (seconds since the epoch), newest
// first, each with the store's path: the days of the daily stores.
struct StoreDay {
  std::string day;
  std::string path;
};
std::vector<StoreDay> LastDays(std::int64_t at, int days);

// `url` in each store of `days`; a store that cannot be read is an error
// naming it.
util::Expected<std::vector<HistoryDay>> ReadHistory(const std::string& url, const std::vector<StoreDay>& days);

// The table for people, each line ending in "\n".
std::string HistoryTable(const std::string& url, const std::vector<HistoryDay>& days);

// One compact JSON array, a day an object, with a line break at the end.
std::string HistoryJson(const std::string& url, const std::vector<HistoryDay>& days);

}  // namespace insightcli
