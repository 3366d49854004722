#pragma once

// The fleet's questions for one day, asked of the uploads table with FINAL
// so that a day sent again counts once.

#include "clickhouse/client.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace collector {

struct DayTotals {
  std::string day;
  std::int64_t servers = 0;
  std::int64_t countAll = 0;
  std::int64_t countFailed = 0;
  std::int64_t countUndone = 0;
};

struct FailingSite {
  std::string url;
  std::int64_t failures = 0;
  std::int64_t servers = 0;  // that reported it among their failing sites
  std::vector<std::int64_t> codes;
};

struct ServerDay {
  std::string serverId;
  std::string day;
  std::int64_t countAll = 0;
  std::int64_t countSuccessful = 0;
  std::int64_t countFailed = 0;
  std::int64_t countUndone = 0;
  std::int64_t averageTime = 0;
};

struct SilentServer {
  std::string serverId;
  std::string lastDay;  // the last day it sent
};

struct FleetDay {
  DayTotals totals;
  std::vector<FailingSite> failingSites;    // most failures first
  std::vector<ServerDay> failingServers;    // most failures first
  std::vector<SilentServer> silentServers;  // seen in the 30 days before, not on the day; longest silent first
  std::vector<DayTotals> trend;             // the 30 days up to the day, oldest first
  std::string serverId;                     // the server whose history was asked for, or empty
  std::vector<ServerDay> history;           // its 30 days up to the day, oldest first
};

// Whether `day` is a date written YYYY-MM-DD.
bool IsDay(std::string_view day);

// The fleet's `day` (YYYY-MM-DD) in `database`, with `top` entries in each
// ranking, and the history of `serverId` when it is not empty.
util::Expected<FleetDay> QueryFleetDay(clickhouse::Client& client, std::string_view database, std::string_view day,
                                       std::string_view serverId, int top);

}  // namespace collector
