#pragma once

// Where a probe run starts in the URL list. A run that cannot reach the end
// of its list within its window leaves the rest undone; if every run started
// at the top, the same sites would be left undone run after run. So each run
// starts where the newest run before it stopped handing out URLs, goes to the
// end of the list and on from its top to the record before its start.

#include "util/error.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace probe {

// The start of the next run, carried by the daemon from run to run (a new
// daemon starts at the top). Positions count records from the top of the
// list, plus the list's length for the records read after going round, so
// that they grow within a run.
class ListRotation {
 public:
  // The daemon's rotation, shared by all its runs.
  static ListRotation& Shared();

  // A run's claim: its number and the position it starts at (taken modulo the
  // length of the list it reads).
  struct Turn {
    std::uint64_t run = 0;
    std::size_t start = 0;
  };
  // Claims the start for a new run, which becomes the newest: from now on only
  // its progress moves the start of the next run.
  Turn Begin();
  // Run `run` has handed out the URL at `position`: the next run starts after
  // it, unless a newer run has begun or this run has handed out a later one.
  void HandedOut(std::uint64_t run, std::size_t position);

 private:
  std::mutex mu_;
  std::uint64_t newest_ = 0;
  std::size_t next_ = 0;
  // Whether the newest run has handed out any URL yet: until it has, the
  // next run starts where it started.
  bool moved_ = false;
};

// Reads the list at `path` from record `start` (modulo the list's length) to
// its end, then from its top to the record before `start`, handing each URL
// to `each` with its position. Gives the list's error as DomainCollector does;
// a list that cannot be read whole is read from its top as before, so the
// records before its bad line still come out once each.
util::Expected<void> ReadRotated(const std::string& path, std::size_t start,
                                 const std::function<void(const std::string& url, std::size_t position)>& each);

}  // namespace probe
