#pragma once

// Package-internal: the table site_state of a day's store (one row per site
// that has had an outcome) and the statements that move a site's state on by
// one outcome inside the statistic update's own transaction.

#include "common/probedetail.hpp"
#include "common/result.hpp"
#include "dbservice/sitestate.hpp"
#include "util/sqlite.hpp"

#include <cstdint>
#include <optional>

namespace dbservice {

// Creates the table when it is missing: in a new store, and in a store made
// before it existed.
util::Expected<void> createStateTable(sqlite3* db);

// The prepared statements that record the state of one outcome.
class StateWriter {
 public:
  // Creates the missing table, then prepares the statements on `db`.
  static util::Expected<StateWriter> Prepare(sqlite3* db, StateRules rules);

  // Moves the state of r's URL on by the outcome `r`, which failed for
  // `cause` and ended at `at` (seconds since the epoch). Gives the
  // transition it made, if any. An undone outcome and a URL without a row
  // in stats change nothing. Runs inside the caller's transaction.
  util::Expected<std::optional<Transition>> Record(const common::Result& r, common::Cause cause, std::int64_t at);

 private:
  StateWriter(util::sqlite::Stmt lookup, util::sqlite::Stmt store, StateRules rules)
      : lookup_(std::move(lookup)), store_(std::move(store)), rules_(rules) {}

  util::sqlite::Stmt lookup_;
  util::sqlite::Stmt store_;
  StateRules rules_;
};

}  // namespace dbservice
