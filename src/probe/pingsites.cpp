#include "probe/pingsites.hpp"

#include "common/outcome.hpp"
#include "dbservice/runs.hpp"
#include "probe/budget.hpp"
#include "probe/getdbservice.hpp"
#include "probe/memory.hpp"
#include "probe/pinger.hpp"
#include "probe/prober.hpp"
#include "probe/recorder.hpp"
#include "probe/resolver.hpp"
#include "probe/routeout.hpp"
#include "rvxsentry/sentry.hpp"
#include "util/signals.hpp"
#include "vars/vars.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace probe {

namespace {

using std::chrono::nanoseconds;

constexpr util::Kind kNoMemory{"OutOfMemoryError"};
constexpr std::string_view kHostFault = "probe not run for a fault of this host, its URL recorded as undone";

// Longer windows are cut to this, so no wait's deadline can overflow a clock.
constexpr nanoseconds kLongestWindow = std::chrono::hours(24 * 365 * 100);

// Runs `say`, which reports that memory ran out; with no memory left it may
// run out itself, and the report is then left out.
template <typename Say>
void outOfMemory(Say&& say) noexcept {
  try {
    say();
  } catch (...) {  // NOLINT(bugprone-empty-catch): nothing is left to report with
  }
}

template <typename F>
std::optional<std::thread> spawn(util::ErrorReporter& reporter, F&& task) {
  try {
    return std::thread(std::forward<F>(task));
  } catch (const std::system_error& e) {
    reporter.Capture(util::Error::New(fmt::format("cannot start a task of the probe run: {}", e.what())));
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    outOfMemory([&] { reporter.Capture(util::Error::New("cannot start a task of the probe run: out of memory")); });
    return std::nullopt;
  }
}

// What the watcher waits for: the end of the workers, or a stop signal (the
// run's signal queue, with room for one).
class WatchState {
 public:
  void Signal(int sig) {
    {
      std::lock_guard lock(mu_);
      if (signal_) return;
      signal_ = sig;
    }
    cv_.notify_all();
  }

  void Finish() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
  }

  // Whether a signal waits in the queue.
  bool Signalled() {
    std::lock_guard lock(mu_);
    return signal_.has_value();
  }

  // Waits for either; false for a signal (taken from the queue), true once finished.
  bool Next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return signal_.has_value() || finished_; });
    if (signal_) {
      signal_.reset();
      return false;
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> signal_;
  bool finished_ = false;
};

void watch(WatchState& state, RunWindow& window, Pinger& pinger, Recorder& recorder) {
  while (!state.Next()) window.End();
  // The workers have ended: whatever the reader still delivers was never handed out.
  while (auto listed = pinger.ingestChan.Receive()) {
    outOfMemory([&] { recorder.Record(common::UndoneOutcome(std::move(listed->url))); });
  }
}

// The look-ups that timed out in a run: a site's slow name server when any
// name server answered anything during the run, and each is recorded as the
// time-out it was; otherwise the host's name service answered nothing at all,
// and each probe is recorded as undone, with one fault of the host said.
void settleUnanswered(Pinger& pinger, Recorder& recorder, std::uint64_t repliesAtStart) {
  std::vector<Probe> unanswered;
  {
    std::lock_guard lock(pinger.unansweredMu);
    unanswered.swap(pinger.unanswered);
  }
  if (unanswered.empty()) return;
  if (NameServerReplies() != repliesAtStart) {
    for (Probe& p : unanswered) recorder.Record({std::move(p.result), std::move(p.detail)});
    return;
  }
  const auto err = util::Error::New(
      fmt::format("no name server answered any look-up of this run ({} timed out)", unanswered.size()));
  pinger.hostFaults.fetch_add(static_cast<std::int64_t>(unanswered.size()), std::memory_order_relaxed);
  if (pinger.hooks != nullptr && pinger.hooks->hostFault) pinger.hooks->hostFault(err);
  pinger.hostFault.Report(pinger.reporter(), util::Error::Wrap(err, kHostFault));
  for (Probe& p : unanswered) recorder.Record(common::UndoneOutcome(std::move(p.result.URL)));
}

// The probes of a run that found no route to their sites' addresses, when
// nothing else came of the run: with a way out of the host they are the
// sites' failures; without one (no route to any outside address) the host
// had no route out, and each is recorded as undone, with one fault of the
// host said.
void settleUnrouted(Pinger& pinger, Recorder& recorder) {
  std::vector<Probe> unrouted;
  {
    std::lock_guard lock(pinger.unroutedMu);
    unrouted.swap(pinger.unrouted);
  }
  if (unrouted.empty()) return;
  if (HasRouteOut()) {
    for (Probe& p : unrouted) recorder.Record({std::move(p.result), std::move(p.detail)});
    return;
  }
  const auto err = util::Error::New(
      fmt::format("this host has no route out: every probe of this run found no route to its address ({} probes)",
                  unrouted.size()));
  pinger.hostFaults.fetch_add(static_cast<std::int64_t>(unrouted.size()), std::memory_order_relaxed);
  if (pinger.hooks != nullptr && pinger.hooks->hostFault) pinger.hooks->hostFault(err);
  pinger.hostFault.Report(pinger.reporter(), util::Error::Wrap(err, kHostFault));
  for (Probe& p : unrouted) recorder.Record(common::UndoneOutcome(std::move(p.result.URL)));
}

// Returns the probes a fault of this host kept from running.
std::int64_t runTasks(const Prober& prober, Recorder& recorder, WatchState& state, nanoseconds windowLength,
                      nanoseconds timeout, std::int64_t workers, util::Clock& clock, ListRotation& rotation,
                      const RunHooks& hooks) {
  util::ErrorReporter& reporter = prober.Parts().reporter;
  RunWindow window;
  Pinger pinger;
  pinger.prober = &prober;
  pinger.hooks = &hooks;
  const std::uint64_t repliesAtStart = NameServerReplies();
  pinger.rotation = &rotation;
  pinger.turn = rotation.Begin();
  std::vector<std::thread> tasks;

  windowLength = std::min(windowLength, kLongestWindow);
  // A time-out of 0 or less would let a silent peer hold a worker for ever.
  const nanoseconds probeTimeout = timeout > nanoseconds::zero()
                                       ? timeout
                                       : (windowLength > nanoseconds::zero() ? windowLength : std::chrono::seconds(1));
  std::int64_t wanted = workers;
  if (workers < 1) {
    const auto err = util::Error::New(fmt::format(
        "worker count is {}, below 1: no URL was probed and every URL of the list is recorded as undone", workers));
    reporter.Report(err);
  } else if (workers > kMaxWorkers) {
    const auto err = util::Error::New(
        fmt::format("worker count {} is above {}: {} workers probe", workers, kMaxWorkers, kMaxWorkers));
    reporter.Report(err);
    wanted = kMaxWorkers;
  }
  // More workers than the descriptors allow in flight would only wait for a
  // slot; overlapping runs share the slots all the same.
  if (const auto budget = prober.Parts().budget.Refresh(); wanted > budget.probes) {
    const auto err = util::Error::New(
        fmt::format("worker count lowered from {} to {}: descriptor limit {}", wanted, budget.probes, budget.limit));
    reporter.Report(err);
    wanted = budget.probes;
  }
  // Room for every task up front: once a task runs, an allocation that
  // failed here would end the process with the task still joinable.
  tasks.reserve(static_cast<std::size_t>(std::max<std::int64_t>(wanted, 0)) + 3);

  // A stop that came while the store was prepared, or a window that cannot
  // be timed: nothing is handed out.
  bool timed = false;
  if (!state.Signalled() && windowLength > nanoseconds::zero()) {
    if (auto timer = spawn(reporter, [&] {
          if (clock.WaitFor(std::chrono::duration_cast<util::Clock::Duration>(windowLength), window.Token())) {
            window.End();
          }
        })) {
      tasks.push_back(std::move(*timer));
      timed = true;
    }
  }
  if (!timed) window.End();

  if (auto reader = spawn(reporter, [&] {
        std::size_t listed = 0;
        auto read = [&]() -> util::Expected<void> {
          try {
            return ReadRotated(vars::DomainsPath, pinger.turn.start,
                               [&pinger, &listed](const std::string& url, std::size_t position) {
                                 ++listed;
                                 pinger.ingestUrl(url, position);
                               });
          } catch (const std::bad_alloc&) {
            // A fault of this host: the URLs not read yet get no outcome
            // this run, as with a list that cannot be read.
            return util::Unexpected(util::Error::Plain("read " + vars::DomainsPath + ": out of memory", kNoMemory));
          }
        }();
        if (!read) {
          if (util::Is(read.error(), kNoMemory)) {
            outOfMemory([&] { reporter.Report(read.error()); });
          } else {
            reporter.Capture(read.error());
          }
          window.End();
        } else if (listed == 0) {
          // Otherwise a list that is or became empty probes nothing all day
          // without a word.
          reporter.Report(util::Error::New("the URL list " + vars::DomainsPath + " is empty: this run probes nothing"));
        }
        pinger.ingestChan.Close();
      })) {
    tasks.push_back(std::move(*reader));
  } else {
    window.End();
    pinger.ingestChan.Close();
  }

  // Started with the workers: an absence before the first probe concerns none.
  const PauseWatch pauses;
  pinger.pauses = &pauses;
  util::WaitGroup group;
  std::int64_t started = 0;
  for (; started < wanted; ++started) {
    group.Add();
    auto worker = spawn(reporter, [&] { pinger.worker(group, window, recorder, probeTimeout); });
    if (!worker) {
      group.Done();
      break;
    }
    tasks.push_back(std::move(*worker));
  }

  // Without any worker nothing takes URLs before the watcher, which then
  // records the whole list as undone.
  if (started == 0) window.End();

  auto watcher = spawn(reporter, [&] { watch(state, window, pinger, recorder); });
  group.Wait();
  state.Finish();
  if (watcher) {
    watcher->join();
  } else {
    watch(state, window, pinger, recorder);
  }

  // Releases the timer when the run ended before its window.
  window.End();
  for (auto& task : tasks) task.join();
  settleUnanswered(pinger, recorder, repliesAtStart);
  settleUnrouted(pinger, recorder);
  return pinger.hostFaults.load();
}

}  // namespace

void Pinger::ingestUrl(const std::string& url, std::size_t position) {
  // Only the URL reader closes the ingest queue, after its last call.
  (void)ingestChan.Send(ListedUrl{url, position});
}

void Pinger::worker(util::WaitGroup& group, const RunWindow& window, Recorder& recorder, nanoseconds timeout) {
  // When a URL and the end of the window are both ready, the end wins.
  while (auto listed = ingestChan.Receive(window.Token())) {
    rotation->HandedOut(turn.run, listed->position);
    try {
      const auto began = PauseWatch::Clock::now();
      // The budget's slot is held for the probe alone, not while its outcome is recorded.
      auto probe = prober->Check(listed->url, timeout);
      if (probe && timedOutWhileAway(probe->detail, began)) {
        recorder.Record(common::UndoneOutcome(std::move(listed->url)));
        continue;
      }
      if (probe) {
        if (hooks != nullptr && hooks->certificate && probe->detail.certificate) {
          hooks->certificate(listed->url, probe->detail.certificate->notAfter);
        }
        if (probe->detail.cause == common::Cause::DnsTimeout) {
          std::lock_guard lock(unansweredMu);
          unanswered.push_back(std::move(*probe));
          continue;
        }
        if (holdUnrouted(*probe, recorder)) continue;
        recorder.Record({std::move(probe->result), std::move(probe->detail)});
        continue;
      }
      hostFaults.fetch_add(1, std::memory_order_relaxed);
      if (hooks != nullptr && hooks->hostFault) hooks->hostFault(probe.error());
      hostFault.Report(reporter(), util::Error::Wrap(std::move(probe).error(), kHostFault));
    } catch (const std::bad_alloc&) {
      // The probe (or the hand-over of its outcome) found no memory: a fault
      // of this host, not of the site. Freed by now, so the undone outcome
      // has a chance.
      hostFaults.fetch_add(1, std::memory_order_relaxed);
      outOfMemory([&] { hostFault.Report(reporter(), util::Error::New(std::string(kHostFault) + ": out of memory")); });
    }
    outOfMemory([&] { recorder.Record(common::UndoneOutcome(std::move(listed->url))); });
  }
  group.Done();
}

bool Pinger::timedOutWhileAway(const common::ProbeDetail& detail, PauseWatch::Clock::time_point began) {
  if (pauses == nullptr) return false;
  if (!common::IsTimeout(detail.cause) && detail.cause != common::Cause::BodyTimeout) return false;
  const auto gone = pauses->AwayDuring(began, PauseWatch::Clock::now());
  if (gone == PauseWatch::Clock::duration::zero()) return false;
  away.Report(reporter(),
              util::Error::New(fmt::format(
                  "the monitor was not running for {} s (stopped, starved or suspended): probes whose time-out ran out "
                  "meanwhile are recorded as undone",
                  std::chrono::duration_cast<std::chrono::seconds>(gone).count())));
  return true;
}

bool Pinger::holdUnrouted(Probe& probe, Recorder& recorder) {
  if (routed.load(std::memory_order_relaxed)) return false;
  std::vector<Probe> held;
  {
    std::lock_guard lock(unroutedMu);
    if (routed.load(std::memory_order_relaxed)) return false;
    if (probe.detail.cause == common::Cause::NoRoute) {
      unrouted.push_back(std::move(probe));
      return true;
    }
    routed.store(true, std::memory_order_relaxed);
    held.swap(unrouted);
  }
  for (Probe& p : held) recorder.Record({std::move(p.result), std::move(p.detail)});
  return false;
}

void ReportRunError(const util::Error& err) {
  rvxsentry::Capture(err);
  // One write per line, flushed at once: tasks print concurrently, and the
  // service manager's log should not wait for a full buffer.
  fmt::print(stdout, "ERROR: {}\n", err.Message());
  std::fflush(stdout);
}

void RunNotice::Report(util::ErrorReporter& reporter, const util::Error& err) {
  std::call_once(once_, [&] { reporter.Report(err); });
}

util::Expected<void> PingSitesOnClock(const Prober& prober, RunCounter& counter, nanoseconds window,
                                      nanoseconds timeout, std::int64_t workers, const std::string& dbPath,
                                      util::Clock& clock, ListRotation& rotation, const RunHooks& hooks) {
  util::ErrorReporter& reporter = prober.Parts().reporter;
  struct OffTheCounter {
    RunCounter& counter;
    ~OffTheCounter() { counter.Done(); }
  } off{counter};

  // Subscribed before the store is prepared: a stop that comes while a new
  // day's list is read still ends this run's window at once.
  WatchState state;
  util::SignalSubscription signals = util::SubscribeStopSignals([&state](int sig) { state.Signal(sig); });

  RVX_TRY_ASSIGN(std::unique_ptr<dbservice::DBService> db, getDBService(dbPath, vars::DomainsPath, hooks.tracking));
  Recorder recorder(*db, dbPath);
  const auto startedAt = clock.Now();
  const std::int64_t hostFaults = runTasks(prober, recorder, state, window, timeout, workers, clock, rotation, hooks);
  // Every outcome handed over is recorded before the store closes.
  recorder.Finish();
  if (hooks.ended) hooks.ended(hostFaults > 0);
  // Every outcome was its own transaction: a failing close loses nothing.
  if (auto closed = db->Close(); !closed) reporter.Capture(closed.error());
  db.reset();
  // The run itself, for the monitor's own health in the metrics.
  const auto micros = [](util::Clock::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  };
  // A store that vanished during the run has been said already.
  if (::access(dbPath.c_str(), F_OK) == 0) {
    if (auto recorded = dbservice::RecordRun(dbPath, {micros(startedAt), micros(clock.Now()), hostFaults}); !recorded) {
      reporter.Capture(recorded.error());
    }
  }
  // The run's threads are gone; what they freed goes back to the system.
  ReturnFreeMemory();
  return {};
}

util::Expected<void> PingSites(const Prober& prober, RunCounter& counter, nanoseconds window, nanoseconds timeout,
                               std::int64_t workers, const std::string& dbPath, const RunHooks& hooks) {
  return PingSitesOnClock(prober, counter, window, timeout, workers, dbPath, util::SystemClock(),
                          ListRotation::Shared(), hooks);
}

}  // namespace probe
