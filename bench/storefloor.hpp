#pragma once

// The floor under the store: what SQLite alone does with one transaction per
// outcome of the store's own shape, on the disk the store lives on; and the
// store's own cost above it.

#include <string>

namespace bench {

struct FloorFigures {
  double txPerSecond = 0;
  double cpuMicrosPerTx = 0;
};

// `count` transactions, each the success update of one of `count` URL rows,
// the statement prepared once, in WAL mode with `synchronous` ("FULL" or
// "NORMAL"), into a fresh file at `path`.
FloorFigures SqliteFloor(const std::string& path, long count, const char* synchronous);

// Which store StoreAlone drives: the day's store, or the stand-in that keeps
// the counters alone (standinstore.hpp), for what the rest costs.
enum class Store { Day, CountersOnly };

// The store itself on one thread, as the run's writer drives it: `count`
// successful outcomes with a probe's detail, in groups of the writer's size,
// through UpdateStatistics into a store at `path` that holds a run of them
// already.
FloorFigures StoreAlone(const std::string& path, long count, Store which);

}  // namespace bench
