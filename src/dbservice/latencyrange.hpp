#pragma once

// Package-internal: the exact fastest and slowest success of each site of
// the day, beside the histogram whose buckets only bound them, so that a
// percentile read from the buckets can be held within them. A table of its
// own (latency_range), written in the outcome's own savepoint; the tables
// written before it stay as they were.

#include "common/result.hpp"
#include "util/sqlite.hpp"

#include <string_view>

namespace dbservice {

// The join that gives a read of the store the columns r.fastest and
// r.slowest (microseconds) for a site whose every success of the day the
// table has seen, and NULL for any other site; `table` tells whether the
// store has the table at all (one made before it gives NULL throughout).
std::string_view latencyRangeJoin(bool table);

// The prepared statement that adds one success to its site's range.
class RangeWriter {
 public:
  // Creates the table when missing, then prepares the statement on `db`.
  static util::Expected<RangeWriter> Prepare(sqlite3* db);

  // Adds the time of the outcome `r`, when it is a success, to the range of
  // r's URL; a URL without a row in stats adds nothing. Runs inside the
  // caller's transaction.
  util::Expected<void> Record(const common::Result& r);

 private:
  explicit RangeWriter(util::sqlite::Stmt add) : add_(std::move(add)) {}

  util::sqlite::Stmt add_;
};

}  // namespace dbservice
