#pragma once

// The daemon's two jobs: the probe job, which starts a probe run every
// PingInterval minutes, and the restart job, which each local midnight
// replaces it by a fresh one for the new day. Declared here so tests can
// drive them with their own clock and probe run.

#include "api/config.hpp"
#include "probe/runcounter.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/scheduler.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

namespace scanner {

// The tags of the two jobs, handed to the restart job.
struct Tags {
  std::string rvxjob;      // the probe job's tag, "rvxJob"
  std::string restartrvx;  // the restart job's tag, "restartJob"
};

inline constexpr std::string_view kRvxJobTag = "rvxJob";
inline constexpr std::string_view kRestartJobTag = "restartJob";

// One probe run, as probe::PingSites takes it: the run counter (already counted
// for this run, which takes itself off), the run window, the request time-out,
// the worker count and the day's database path. The error is that of
// preparing the store.
using PingFunc = std::function<util::Expected<void>(probe::RunCounter& counter, std::chrono::nanoseconds window,
                                                    std::chrono::nanoseconds timeout, std::int64_t workers,
                                                    const std::string& dbPath)>;

// What the daemon's jobs share besides the run counter and the scheduler: the
// clock (the scheduler's time and the date that names the day's database),
// the probe run itself, where the messages go, and whether the daemon is
// stopping. The daemon makes one with the system clock, probe::PingSites and
// standard output; tests drive the clock and stand in for the run.
class Context {
 public:
  Context(util::Clock& clock, PingFunc ping, std::function<void(std::string_view line)> print);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  util::Clock& Clock() const { return clock_; }
  const PingFunc& Ping() const { return ping_; }

  // Writes `line` and a line break as one message.
  void Print(std::string_view line) const { print_(line); }

  // From now on no firing starts a run, the restart job registers no new
  // probe job and a URL-list script still running is killed; once it
  // returns, `counter` only goes down. Safe from a signal subscriber.
  void BeginStop();
  bool Stopping() const;
  // Requested by BeginStop; ends the children of the jobs.
  std::stop_token StopToken() const { return stop_.get_token(); }

  // Adds 1 to `counter` for a run about to start, unless the daemon is
  // stopping; false then, and nothing is added. Under one lock with
  // BeginStop, so the stop's wait for zero cannot miss a run.
  bool EnterRun(probe::RunCounter& counter);

  // Held while the restart job or a retry of it registers a probe job, so
  // that only one of them does.
  std::mutex& RegisterLock() { return registering_; }

 private:
  std::mutex registering_;
  util::Clock& clock_;
  PingFunc ping_;
  std::function<void(std::string_view)> print_;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::stop_source stop_;
};

// Writes one message line to standard output and flushes it, so a message
// reaches the service manager's log even when the process dies next.
void PrintStdout(std::string_view line);

// Makes a scheduler on the context's clock, registers the probe job
// (addRvxJob) and the restart job (addRestartJob), and starts it. The error
// of either registration; no scheduler is left running then.
util::Expected<std::unique_ptr<util::Scheduler>> rvxScheduler(Context& ctx, probe::RunCounter& counter,
                                                              const std::string& rvxTag, const std::string& restartTag);

// Reads the configuration, runs the URL-list script (killed when the daemon
// begins to stop) and registers the probe job, tagged `rvxTag`: every PingInterval minutes, the first firing at the
// scheduler's next check, each one rvxFunc with that configuration and the
// path of the day's database at registration (dated by the context's clock).
// A firing due once the next midnight has come starts no run: the restart
// job replaces the job then, so no run after midnight goes to the old day.
// The error names the step that failed and why: "the configuration <path>
// could not be read: ...", "the configuration <path> is refused:
// ping_interval must be at least 1 minute, got 0" (or beyond the scheduler's
// 100 years), the URL-list script's error (api::RunGetDomains), "the probe
// job could not be registered: ...". No job is registered on an error.
util::Expected<void> addRvxJob(Context& ctx, probe::RunCounter& counter, util::Scheduler& scheduler,
                               const std::string& rvxTag, const std::string& restartTag);

// Registers the restart job, tagged `restartTag`: every day at "00:00:00"
// local time, restartJob with both tags. The error of the registration.
util::Expected<void> addRestartJob(Context& ctx, probe::RunCounter& counter, util::Scheduler& scheduler,
                                   const std::string& rvxTag, const std::string& restartTag);

// The daily restart: removes the probe job ("ERROR: Failed to remove RVX jobs
// by scheduled tasks" when none bears the tag), waits until no run is in
// progress, and registers a new probe job with addRvxJob. A failed
// registration is captured and printed as "ERROR: Init error - <message>",
// and tried again every minute, without a word, until it succeeds (or the
// next restart replaces the tries). Does nothing
// further once the daemon is stopping, and a registration that the stop cut
// short is not reported.
void restartJob(Context& ctx, probe::RunCounter& counter, util::Scheduler& scheduler, const Tags& tags);

// One firing of the probe job: counts a run and runs it over the whole list
// with the run window PingInterval minutes, the request time-out PingTimeout
// seconds and PingConnections workers, into `dbPath`. A failed run is
// captured and printed as "ERROR: Pinger error - <message>". Starts nothing
// once the daemon is stopping.
void rvxFunc(Context& ctx, probe::RunCounter& counter, const api::RVXConfig& config, const std::string& dbPath);

}  // namespace scanner
