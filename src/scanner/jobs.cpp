#include "scanner/jobs.hpp"

#include "api/domains.hpp"
#include "common/helpers.hpp"
#include "metrics/textfile.hpp"
#include "rvxsentry/sentry.hpp"
#include "vars/vars.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace scanner {
namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerMinute = 60 * kNanosPerSecond;
// Beyond this many minutes the window in nanoseconds would not fit in 64 bits;
// the scheduler refuses anything over 100 years long before.
constexpr std::int64_t kMaxIntervalMinutes = std::numeric_limits<std::int64_t>::max() / kNanosPerMinute;

// `count` units of `unit` nanoseconds, held at the ends of the range instead
// of overflowing.
nanoseconds saturated(std::int64_t count, std::int64_t unit) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max() / unit;
  if (count > max) return nanoseconds::max();
  if (count < -max) return nanoseconds::min();
  return nanoseconds(count * unit);
}

}  // namespace

Context::Context(util::Clock& clock, PingFunc ping, std::function<void(std::string_view)> print)
    : clock_(clock), ping_(std::move(ping)), print_(std::move(print)) {}

void Context::BeginStop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.request_stop();
}

bool Context::Stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

bool Context::EnterRun(probe::RunCounter& counter) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  counter.Add(1);
  return true;
}

void PrintStdout(std::string_view line) {
  // One write of the whole line: messages from several threads never interleave.
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

util::Expected<std::unique_ptr<util::Scheduler>> rvxScheduler(Context& ctx, probe::RunCounter& counter,
                                                              const std::string& rvxTag,
                                                              const std::string& restartTag) {
  // A firing that found no thread is tried again at the next check; the
  // administrator learns of it through error reporting.
  auto scheduler =
      std::make_unique<util::Scheduler>(ctx.Clock(), [](const util::Error& err) { rvxsentry::Capture(err); });
  RVX_TRY(addRvxJob(ctx, counter, *scheduler, rvxTag, restartTag));
  RVX_TRY(addRestartJob(ctx, counter, *scheduler, rvxTag, restartTag));
  if (auto started = scheduler->Start(); !started) {
    return util::Unexpected(util::Error::Wrap(std::move(started).error(), "the scheduler could not be started"));
  }
  return scheduler;
}

util::Expected<void> addRvxJob(Context& ctx, probe::RunCounter& counter, util::Scheduler& scheduler,
                               const std::string& rvxTag, const std::string& /*restartTag*/) {
  auto read = api::ReadConfig(vars::ConfigPath);
  if (!read) {
    return util::Unexpected(
        util::Error::Wrap(std::move(read).error(), "the configuration " + vars::ConfigPath + " could not be read"));
  }
  const api::RVXConfig config = *read;
  // A zero or negative interval has no meaningful schedule; refusing it here
  // names the value instead of the scheduler's generic complaint.
  const auto refused = [](const std::string& why) {
    return util::Unexpected(util::Error::New("the configuration " + vars::ConfigPath + " is refused: " + why));
  };
  if (config.PingInterval < 1) {
    return refused(fmt::format("ping_interval must be at least 1 minute, got {}", config.PingInterval));
  }
  if (config.PingInterval > kMaxIntervalMinutes) {
    return refused(fmt::format("ping_interval {} minutes is too long", config.PingInterval));
  }
  RVX_TRY_ASSIGN(const std::string note, api::RunGetDomains(ctx.StopToken()));
  // Once a day at most: the script speaks only when it has something to say
  // (where it looked when it found no site, names it skipped).
  if (!note.empty()) ctx.Print(note);
  const auto now = ctx.Clock().Now();
  std::string dbPath = common::GetDBPath(false, now);
  // The midnight the restart job fires at, found the way the scheduler finds
  // it. A firing due at or after it (a clock that jumped forward over midnight
  // makes both jobs due in one check) is left out: the restart job replaces
  // this job, and its new job's first firing comes at the next check, filed
  // in the new day. A clock set back keeps the firings going.
  const auto dayEnd = util::NextLocalTime(now, util::TimeOfDay{}).value_or(util::Clock::TimePoint::max());
  auto added = scheduler.AddInterval(std::chrono::minutes(config.PingInterval), {rvxTag},
                                     [&ctx, &counter, config, dbPath, dayEnd] {
                                       if (ctx.Clock().Now() >= dayEnd) return;
                                       rvxFunc(ctx, counter, config, dbPath);
                                     });
  if (!added) {
    return util::Unexpected(util::Error::Wrap(std::move(added).error(), "the probe job could not be registered"));
  }
  return {};
}

util::Expected<void> addRestartJob(Context& ctx, probe::RunCounter& counter, util::Scheduler& scheduler,
                                   const std::string& rvxTag, const std::string& restartTag) {
  auto added = scheduler.AddDaily(
      "00:00:00", {restartTag},
      [&ctx, &counter, &scheduler, tags = Tags{rvxTag, restartTag}] { restartJob(ctx, counter, scheduler, tags); });
  if (!added) {
    return util::Unexpected(util::Error::Wrap(std::move(added).error(), "the restart job could not be registered"));
  }
  return {};
}

namespace {

// How often a probe job that could not be registered at midnight is tried
// again: the fault (a full disk, a failing script) may be gone long before
// the next midnight.
constexpr std::chrono::minutes kRetryEvery{1};

std::string retryTag(const Tags& tags) { return tags.rvxjob + "-retry"; }

// Tries addRvxJob every kRetryEvery until it succeeds, then removes itself.
// It bears the probe tag as well, so the stop and the next midnight remove
// it with the probe job. A try still running (the script may take minutes)
// holds the registration lock, and no second one starts meanwhile.
util::Expected<void> addRetryJob(Context& ctx, probe::RunCounter& counter, util::Scheduler& scheduler,
                                 const Tags& tags) {
  // The first firing comes at the next check: it waits a round instead.
  auto due = std::make_shared<std::atomic<bool>>(false);
  // The next midnight's restart job takes over from then on.
  const auto dayEnd = util::NextLocalTime(ctx.Clock().Now(), util::TimeOfDay{}).value_or(util::Clock::TimePoint::max());
  return scheduler.AddInterval(kRetryEvery, {tags.rvxjob, retryTag(tags)},
                               [&ctx, &counter, &scheduler, tags, due, dayEnd] {
                                 if (!due->exchange(true) || ctx.Stopping()) return;
                                 const std::unique_lock lock(ctx.RegisterLock(), std::try_to_lock);
                                 if (!lock.owns_lock() || ctx.Clock().Now() >= dayEnd) return;
                                 if (addRvxJob(ctx, counter, scheduler, tags.rvxjob, tags.restartrvx)) {
                                   (void)scheduler.RemoveByTag(retryTag(tags));
                                 }
                               });
}

}  // namespace

void restartJob(Context& ctx, probe::RunCounter& counter, util::Scheduler& scheduler, const Tags& tags) {
  if (ctx.Stopping()) return;
  if (auto removed = scheduler.RemoveByTag(tags.rvxjob); !removed) {
    rvxsentry::Capture(removed.error());
    ctx.Print("ERROR: Failed to remove RVX jobs by scheduled tasks");
  }
  // The run that was going at midnight finishes on the previous day's
  // database before the new day's job exists.
  counter.Wait();
  if (ctx.Stopping()) return;
  const std::lock_guard lock(ctx.RegisterLock());
  // A retry of the day before that was still running when the tries were
  // removed may have registered a job since: the new day's replaces it.
  (void)scheduler.RemoveByTag(tags.rvxjob);
  if (auto added = addRvxJob(ctx, counter, scheduler, tags.rvxjob, tags.restartrvx); !added) {
    if (ctx.Stopping()) return;
    rvxsentry::Capture(added.error());
    ctx.Print("ERROR: Init error - " + added.error().Message());
    if (auto retrying = addRetryJob(ctx, counter, scheduler, tags); !retrying) rvxsentry::Capture(retrying.error());
  }
}

void rvxFunc(Context& ctx, probe::RunCounter& counter, const api::RVXConfig& config, const std::string& dbPath) {
  if (!ctx.EnterRun(counter)) return;
  util::Expected<void> ran;
  try {
    ran = ctx.Ping()(counter, saturated(config.PingInterval, kNanosPerMinute),
                     saturated(config.PingTimeout, kNanosPerSecond), config.PingConnections, dbPath);
  } catch (const std::bad_alloc&) {
    // Preparing the run found no memory (the run's own tasks catch their
    // own): a fault of this host; the next firing tries again.
    ran = util::Unexpected(util::Error::Plain("out of memory"));
  }
  if (!ran) {
    rvxsentry::Capture(ran.error());
    ctx.Print("ERROR: Pinger error - " + ran.error().Message());
    return;
  }
  // Read at each run: the administrator turns it on or off without a restart.
  if (auto written = metrics::WriteConfiguredTextfile(vars::MetricsConfigPath, dbPath); !written) {
    rvxsentry::Capture(written.error());
    ctx.Print("ERROR: Metrics not written - " + written.error().Message());
  }
}

}  // namespace scanner
