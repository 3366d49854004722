#pragma once

// `rvx sites --days N`: the worst sites over the last N days, each of
// today's sites summed over the daily stores it is in: outcomes, p50/p95 of
// all its successes, the days it failed on, its commonest cause and the
// days left on its certificate as last seen.

#include "history.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace insightcli {

// The sites shown at most, worst first.
inline constexpr std::size_t kWorstOverDays = 20;

// Reads the stores of `days` (newest first; the first must exist) one site
// at a time, keeping the `kWorstOverDays` worst, and writes them to `out`
// as a table, or as one JSON array with `json`.
util::Expected<void> WriteWorstOverDays(const std::vector<StoreDay>& days, bool json, std::int64_t now, std::FILE* out);

}  // namespace insightcli
