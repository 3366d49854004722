#pragma once

// The runs table of a day's store: one row per probe run, when it started
// and ended and how many of its probes a fault of this host kept from
// running. What the monitor's own health is read from.

#include "util/error.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace dbservice {

struct RunRecord {
  std::int64_t startedAt = 0;   // microseconds since the epoch
  std::int64_t finishedAt = 0;  // microseconds since the epoch
  std::int64_t hostFaults = 0;  // probes not run for a fault of this host
};

// Adds `run` to the store at `path`, creating the table when missing, in a
// transaction of its own. A store that does not exist is an error, never
// created.
util::Expected<void> RecordRun(const std::string& path, const RunRecord& run);

struct RunsOfDay {
  std::int64_t runs = 0;
  std::int64_t hostFaults = 0;      // over all the day's runs
  std::optional<RunRecord> latest;  // the run that ended last
};

// The day's runs in the store at `path`, read without writing; no runs for
// a store made before the table existed.
util::Expected<RunsOfDay> ReadRuns(const std::string& path);

}  // namespace dbservice
