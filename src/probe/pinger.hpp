#pragma once

// The parts of a probe run: its window, its queue of URLs and the tasks that
// move URLs through it. PingSites puts them together; tests drive the
// window through the clock.

#include "common/probedetail.hpp"
#include "dbservice/sitestate.hpp"
#include "probe/pausewatch.hpp"
#include "probe/pingsites.hpp"
#include "probe/prober.hpp"
#include "probe/recorder.hpp"
#include "probe/rotation.hpp"
#include "probe/runcounter.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/waitgroup.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace probe {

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

// An error said once per run (to error tracking and as "ERROR: ..." in the
// log), however many of the run's tasks meet it.
class RunNotice {
 public:
  void Report(util::ErrorReporter& reporter, const util::Error& err);

 private:
  std::once_flag once_;
};

// Sends an error of the run to error tracking and prints "ERROR: <message>"
// on standard output, one line at once.
void ReportRunError(const util::Error& err);

// URLs the reader may read ahead of the workers, and the mark at which it
// is woken to read on: it reads in bursts instead of once per URL taken.
inline constexpr std::size_t kIngestRoom = 64;
inline constexpr std::size_t kIngestRefillAt = kIngestRoom / 2;

// A URL of the list with its position in the run's rotation.
struct ListedUrl {
  std::string url;
  std::size_t position = 0;
};

struct Pinger {
  // URLs from the URL reader to the workers (and, at the end, the watcher).
  util::Channel<ListedUrl> ingestChan{kIngestRoom, kIngestRefillAt};
  // Where the run started, and what moves the next run's start on.
  ListRotation* rotation = nullptr;
  ListRotation::Turn turn;
  // What the run probes with, and where its errors go.
  const Prober* prober = nullptr;
  // A probe that could not run because of this host (Prober::Check's error):
  // said once, counted every time.
  RunNotice hostFault;
  std::atomic<std::int64_t> hostFaults{0};
  // Whether the monitor itself was away while a probe timed out; set for
  // the run's workers.
  const PauseWatch* pauses = nullptr;
  // A probe whose time-out ran out while the monitor was away.
  RunNotice away;
  // The run's hooks; none when null.
  const RunHooks* hooks = nullptr;
  // Probes whose name look-up timed out, held until the run's end tells
  // whether any name server answered anything meanwhile.
  std::mutex unansweredMu;
  std::vector<Probe> unanswered;
  // Probes that found no route to their site's address, held until another
  // kind of outcome shows that the host reaches its sites (they are then
  // recorded as they were) or until the run's end tells whether the host
  // has any way out. `routed` is set once they are recorded as they come.
  std::mutex unroutedMu;
  std::vector<Probe> unrouted;
  std::atomic<bool> routed{false};

  // Puts `url` (at `position` of the rotation) into the ingest queue, waiting
  // while it is full. The URL reader's callback.
  void ingestUrl(const std::string& url, std::size_t position);
  // One worker: while the window lasts, takes URLs from the ingest queue,
  // probes each with `timeout` and hands its outcome to `recorder`; each URL
  // taken moves the rotation's next start past it. It ends when the
  // window has ended or the queue is closed and empty, then leaves `group`.
  // A URL it has taken is probed even when the window ends meanwhile. A URL
  // whose probe could not run for a fault of this host is recorded as
  // undone, and the first such fault of the run is reported.
  void worker(util::WaitGroup& group, const RunWindow& window, Recorder& recorder, std::chrono::nanoseconds timeout);
  // True, and said once per run, when the probe that `began` then ended in
  // a time-out while the monitor itself was away: its URL is undone.
  bool timedOutWhileAway(const common::ProbeDetail& detail, PauseWatch::Clock::time_point began);
  util::ErrorReporter& reporter() const { return prober->Parts().reporter; }
  // True when `probe`, which found no route, is held (see `unrouted`); any
  // other outcome records the held ones and holds no more.
  bool holdUnrouted(Probe& probe, Recorder& recorder);
};

// PingSites with the window measured on `clock`, starting where `rotation`
// says (the daemon's is ListRotation::Shared()), the sites' states moved on
// by the rules of `hooks.tracking`, their transitions handed to its sink,
// and the other hooks told as RunHooks says.
util::Expected<void> PingSitesOnClock(const Prober& prober, RunCounter& counter, std::chrono::nanoseconds window,
                                      std::chrono::nanoseconds timeout, std::int64_t workers, const std::string& dbPath,
                                      util::Clock& clock, ListRotation& rotation, const RunHooks& hooks = {});

}  // namespace probe
