#include "scanner/scanner.hpp"

#include "probe/budget.hpp"
#include "probe/libraries.hpp"
#include "probe/memory.hpp"
#include "probe/pingsites.hpp"
#include "probe/prober.hpp"
#include "rvxsentry/sentry.hpp"
#include "scanner/alerting.hpp"
#include "scanner/jobs.hpp"
#include "scanner/reporter.hpp"
#include "util/filelock.hpp"
#include "util/signals.hpp"
#include "vars/vars.hpp"

#include <chrono>
#include <cstdint>
#include <new>
#include <optional>
#include <string>

namespace scanner {
namespace {

// The CLI's status probe holds the lock for a moment: a daemon starting in
// that moment waits this long before it takes the holder for another daemon.
constexpr std::chrono::seconds kLockRetryFor{2};
constexpr std::chrono::milliseconds kLockRetryEvery{50};

// Takes the daemon's lock, asking again while another holder has it, up to
// kLockRetryFor. Busy() when it is still held then; nullopt when a stop
// signal came meanwhile.
std::optional<util::Expected<util::FileLock>> acquireLock(util::SignalQueue& signals) {
  const auto giveUp = std::chrono::steady_clock::now() + kLockRetryFor;
  auto taken = util::FileLock::TryAcquire(vars::LockPath);
  while (taken && taken->Busy() && std::chrono::steady_clock::now() < giveUp) {
    if (signals.WaitFor(kLockRetryEvery)) return std::nullopt;
    taken = util::FileLock::TryAcquire(vars::LockPath);
  }
  return taken;
}

void removeJob(Context& ctx, util::Scheduler& scheduler, std::string_view tag) {
  if (auto removed = scheduler.RemoveByTag(tag); !removed) {
    rvxsentry::Capture(removed.error());
    ctx.Print("ERROR: Stop error - " + removed.error().Message());
  }
}

// The exit status of a daemon that could not start: the service manager
// must see a failure, and restarts the daemon after a pause.
constexpr int kStartFailed = 1;

// Runs the jobs until a stop signal, then stops them in order: no new run,
// the runs in progress ended, the scheduler's threads joined. The exit
// status: 0 for an orderly stop, kStartFailed when start-up failed.
int run(util::SignalQueue& signals) {
  // Before the jobs and after them: every run hands it its changes, and it
  // outlives the last run.
  Alerting alerting(PrintStdout);
  DaemonReporter reporter;
  const probe::Prober prober(probe::ProcessParts(reporter));
  Context ctx(
      util::SystemClock(),
      [&alerting, &prober](probe::RunCounter& counter, std::chrono::nanoseconds window,
                           std::chrono::nanoseconds timeout, std::int64_t workers, const std::string& dbPath) {
        const probe::RunHooks hooks = alerting.HooksForRun();
        return probe::PingSites(prober, counter, window, timeout, workers, dbPath, hooks);
      },
      PrintStdout);
  // The main flow may be waiting for the URL-list script (start-up) and so
  // may the restart job (midnight): the stop must reach them at once.
  util::SignalSubscription stopper = util::SubscribeStopSignals([&ctx](int) { ctx.BeginStop(); });
  // A stop that came before: no job is registered, so no run can start
  // after the signal without having seen it.
  if (signals.WaitFor(std::chrono::nanoseconds::zero())) return 0;

  probe::RunCounter counter;
  const auto initError = [&ctx](const util::Error& err) {
    // A start-up that a stop cut short is an orderly stop, not a failure.
    if (ctx.Stopping()) return 0;
    rvxsentry::Capture(err);
    rvxsentry::Flush();
    ctx.Print("ERROR: Init error - " + err.Message());
    return kStartFailed;
  };

  // An older library than the probes need would make every probe a fault of
  // this host: better not to start at all, and say what is missing.
  if (auto libraries = probe::CheckLibraries(); !libraries) return initError(libraries.error());
  auto scheduler = rvxScheduler(ctx, counter, std::string(kRvxJobTag), std::string(kRestartJobTag));
  if (!scheduler) return initError(scheduler.error());
  alerting.SayProblem();
  // The probe job's first firing is due at once: up to a second sooner than
  // the scheduler's next whole-second check.
  (*scheduler)->CheckNow();

  const int sig = signals.Wait();

  // From here on no firing starts a run, so the wait below has an end: every
  // run in progress sees the signal and stops handing out URLs. A run that
  // started just before may have subscribed too late for the signal itself
  // (one that came while the URL-list script ran at start-up), so the stop
  // is told again until every run has ended.
  ctx.BeginStop();
  util::NotifyStopSubscribers(sig);
  removeJob(ctx, **scheduler, kRvxJobTag);
  removeJob(ctx, **scheduler, kRestartJobTag);
  rvxsentry::Flush();
  while (!counter.WaitFor(std::chrono::seconds(1))) util::NotifyStopSubscribers(sig);
  // Joins the firings still on their way out (a restart job that was waiting
  // for the last run), so nothing of the daemon runs once the lock is gone.
  (*scheduler)->Stop();
  return 0;
}

}  // namespace

int Main() {
  probe::LimitMallocArenas();
  probe::UseSmallThreadStacks();
  // Before any thread exists, so every later thread inherits the block and
  // only the signal reader ever sees SIGINT and SIGTERM. The queue subscribes
  // at once: a stop during start-up is then an orderly stop, not the
  // signal's default end.
  util::BlockStopSignals();
  util::SignalQueue signals;

  auto taken = acquireLock(signals);
  if (!taken) return 0;
  std::optional<util::FileLock> lock;
  if (!*taken) {
    PrintStdout("ERROR: Lock error - " + taken->error().Message());
  } else if ((*taken)->Busy()) {
    return 0;
  } else {
    lock.emplace(std::move(**taken));
  }

  rvxsentry::InitSentry();
  // As many probes in flight as the host allows: the budget is read from the
  // soft limit, which the service manager's LimitNOFILE= sets high.
  if (auto raised = probe::RaiseDescriptorLimit(); !raised) {
    rvxsentry::Capture(raised.error());
    PrintStdout("ERROR: " + raised.error().Message());
  }
  int status = kStartFailed;
  try {
    status = run(signals);
  } catch (const std::bad_alloc&) {
    // Start-up found no memory (the jobs and the runs catch their own): a
    // failed start, which the service manager restarts after its pause.
    PrintStdout("ERROR: Init error - out of memory");
  }
  // The stop is under way: a further signal, even after the queue is gone,
  // must not end it by the signal's default.
  util::DropUnheardStopSignals();

  if (lock) {
    if (auto released = lock->Release(); !released) {
      PrintStdout("ERROR: Unlock error - " + released.error().Message());
    }
  }
  return status;
}

}  // namespace scanner
