#include "scanner/scanner.hpp"

#include "rvx/pingsites.hpp"
#include "rvxsentry/sentry.hpp"
#include "scanner/jobs.hpp"
#include "util/filelock.hpp"
#include "util/signals.hpp"
#include "vars/vars.hpp"

#include <optional>
#include <string>

namespace scanner {
namespace {

void removeJob(Context& ctx, util::Scheduler& scheduler, std::string_view tag) {
  if (auto removed = scheduler.RemoveByTag(tag); !removed) {
    rvxsentry::Capture(removed.error());
    ctx.Print("ERROR: Stop error - " + removed.error().Message());
  }
}

}  // namespace

int Main() {
  // Before any thread exists, so every later thread inherits the block and
  // only the signal reader ever sees SIGINT and SIGTERM.
  util::BlockStopSignals();

  std::optional<util::FileLock> lock;
  if (auto taken = util::FileLock::TryAcquire(vars::LockPath); !taken) {
    PrintStdout("ERROR: Lock error - " + taken.error().Message());
  } else if (taken->Busy()) {
    return 0;
  } else {
    lock.emplace(std::move(*taken));
  }

  rvxsentry::InitSentry();

  Context ctx(util::SystemClock(), rvx::PingSites, PrintStdout);
  rvx::RunCounter counter;

  auto scheduler = rvxScheduler(ctx, counter, std::string(kRvxJobTag), std::string(kRestartJobTag));
  if (!scheduler) {
    rvxsentry::Capture(scheduler.error());
    rvxsentry::Flush();
    ctx.Print("ERROR: Init error - " + scheduler.error().Message());
    return 0;
  }

  util::SignalQueue signals;
  signals.Wait();

  // From here on no firing starts a run, so the wait below has an end: every
  // run in progress has seen the signal and stops handing out URLs.
  ctx.BeginStop();
  removeJob(ctx, **scheduler, kRvxJobTag);
  removeJob(ctx, **scheduler, kRestartJobTag);
  rvxsentry::Flush();
  counter.Wait();
  // Joins the firings still on their way out (a restart job that was waiting
  // for the last run), so nothing of the daemon runs once the lock is gone.
  (*scheduler)->Stop();

  if (lock) {
    if (auto released = lock->Release(); !released) {
      ctx.Print("ERROR: Unlock error - " + released.error().Message());
    }
  }
  return 0;
}

}  // namespace scanner
