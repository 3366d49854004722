#pragma once

// One probe run: every URL of the list once, through N workers, within a time
// window; each URL yields exactly one outcome in the day's statistics store.

#include "dbservice/sitestate.hpp"
#include "probe/prober.hpp"
#include "probe/runcounter.hpp"
#include "util/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace probe {

// What a run tells besides its store, for the daemon's alerts: the rules the
// sites' states follow and the sink of their changes, each probe undone for
// a fault of this host (on the worker's thread), each certificate seen on a
// new TLS connection (likewise), and the run's end, with whether it met a
// fault of this host (after its last outcome is recorded). A hook left
// empty is not called; none is called when the store cannot be got ready.
struct RunHooks {
  dbservice::StateTracking tracking;
  std::function<void(const util::Error& fault)> hostFault;
  std::function<void(const std::string& url, std::int64_t notAfter)> certificate;
  std::function<void(bool hostFaultMet)> ended;
};

// Runs one probe run with `prober` and takes it off `counter` (which the
// caller has already counted it in) on every path.
// - `window`: how long URLs are handed out; then, or at a SIGINT or SIGTERM, or
//   when the URL list cannot be read, the URLs not handed out are recorded as
//   undone. Probes in flight finish within their own time-out.
// - `timeout`: the whole-exchange time-out of one probe; 0 or less bounds each
//   probe by the window's length instead.
// - `workers`: probes in flight at most (above kMaxWorkers, kMaxWorkers). Below 1
//   nothing is probed: every URL is recorded as undone and the error is reported.
// - `dbPath`: the day's store, opened here and filled from the list on first use.
// The run starts in the list where the daemon's newest run before it stopped
// handing out URLs, and goes round to the record before that (ListRotation).
// Gives only the error of getting the store ready (nothing is then probed);
// failures of probes, of the list and of recording are reported (error
// tracking, and "ERROR: ..." in the log for recording, through the prober's
// reporter) and the run goes on. The run tells what `hooks` asks for.
util::Expected<void> PingSites(const Prober& prober, RunCounter& counter, std::chrono::nanoseconds window,
                               std::chrono::nanoseconds timeout, std::int64_t workers, const std::string& dbPath,
                               const RunHooks& hooks);

// More workers than this are not started: a mistyped configuration must not
// start a thread per URL.
inline constexpr std::int64_t kMaxWorkers = 1024;

}  // namespace probe
