#pragma once

// The parts of a probe run: its window, its two queues of room 1 and the tasks
// that move URLs through them. PingSites puts them together; tests drive the
// window through the clock.

#include "dbservice/service.hpp"
#include "rvx/runcounter.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/waitgroup.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>

namespace rvx {

// Whether a run still hands out URLs. The run's timer task ends it when its
// time has passed on the clock; the URL reader and the watcher may end it
// earlier. Once ended it stays ended.
class RunWindow {
 public:
  // Ends the window; later calls have no effect.
  void End() { ended_.request_stop(); }
  bool Ended() const { return ended_.stop_requested(); }
  // Requested when the window ends; waits on it are cut short then.
  std::stop_token Token() const { return ended_.get_token(); }

 private:
  std::stop_source ended_;
};

// An error said once per run (to error tracking and as "ERROR: ..." on
// standard output), however many of the run's tasks meet it.
class RunNotice {
 public:
  void Report(const util::Error& err);

 private:
  std::once_flag once_;
};

struct Pinger {
  // URLs from the URL reader to the dispatcher (and, at the end, the watcher).
  util::Channel<std::string> ingestChan{1};
  // URLs from the dispatcher to the workers.
  util::Channel<std::string> readyToRequestUrlsChan{1};
  // A probe that could not run because of this host (makeRequest's error).
  RunNotice hostFault;

  // Puts `url` into the ingest queue, waiting while it is full; never fails.
  // The URL reader's callback.
  util::Expected<void> ingestUrl(const std::string& url);
  // The dispatcher: moves URLs from the ingest queue to the ready queue until
  // the window ends or the ingest queue is closed and empty, then closes the
  // ready queue.
  void start(const RunWindow& window);
  // One worker: probes the URLs of the ready queue with `timeout` and records
  // each outcome in `db`, until the queue is closed and empty; then leaves `group`.
  // A URL whose probe could not run for a fault of this host is recorded as
  // undone, and the first such fault of the run is reported.
  void worker(util::WaitGroup& group, dbservice::DBService& db, std::chrono::nanoseconds timeout);
};

// PingSites with the window measured on `clock`.
util::Expected<void> pingSites(RunCounter& counter, std::chrono::nanoseconds window, std::chrono::nanoseconds timeout,
                               std::int64_t workers, const std::string& dbPath, util::Clock& clock);

}  // namespace rvx
