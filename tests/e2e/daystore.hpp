#pragma once

// A day store as the tests see it from outside the daemon: the counters of
// each URL row, read through a read-only connection of the test's own.

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

struct StoreRow {
  std::string url;
  std::int64_t successful = 0;
  std::int64_t failed = 0;
  std::int64_t undone = 0;

  std::int64_t Outcomes() const { return successful + failed + undone; }
};

// The URL rows of the store at `path` in insertion order; empty when the
// file or its table is missing. Opened read-only, beside a writing daemon.
std::vector<StoreRow> ReadStore(const std::string& path);

// What SQLite's integrity check says of the store at `path` ("ok" when
// whole), opened read-write as the daemon opens it, so a log left by a
// killed writer is recovered first; an error's text when it cannot run.
std::string IntegrityCheck(const std::string& path);

// The outcomes counted in `rows` altogether.
std::int64_t TotalOutcomes(const std::vector<StoreRow>& rows);

}  // namespace e2e
