#pragma once

// A stand-in for the day's store that keeps the counters alone: the stats,
// error and stats_error rows the report file is made from, written as the
// store writes them (a group per transaction, each outcome in a savepoint of
// its own, the same connection settings), without the insight tables, the
// sites' states or the latency ranges. The store beside it costs what those
// add.

#include "dbservice/service.hpp"

#include <memory>
#include <string>

namespace bench {

// The stand-in over the store at `path`, which the real store has made
// (schema and URL rows). Only UpdateStatistics and Close work; the rest
// answer with an error.
std::unique_ptr<dbservice::DBService> CountersOnlyStore(const std::string& path);

}  // namespace bench
