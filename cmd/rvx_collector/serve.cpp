/*
 * Opens the spool, then admission, then the listener, which uses both, then starts the shipper
 * that reads the spool. It then waits for a stop signal. A part that cannot open is logged to
 * standard error and gives status 1. The parts started so far are not stopped first.
 */
#include "rvx_collector/serve.hpp"

#include "collector/admission.hpp"
#include "collector/server.hpp"
#include "collector/shipper.hpp"
#include "spool/spool.hpp"
#include "util/signals.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <cstdio>

namespace collectorcli {
namespace {

void logLine(const std::string& line) {
  fmt::print(stderr, "rvx_collector: {}\n", line);
  std::fflush(stderr);
}

// Every client of a burst holds a descriptor while it waits for its commit.
void raiseDescriptorLimit() {
  rlimit lim{};
  // Raises the soft limit to the hard one. A failed call leaves the limit unchanged and is not
  // treated as an error.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int Serve(const collector::Settings& settings) {
  util::SignalQueue signals;
  raiseDescriptorLimit();
  auto spool = spool::Spool::Open(
      spool::Options{settings.spool, settings.spoolMaxBytes, settings.batchRows, settings.batchInterval});
  if (!spool) {
    logLine(spool.error().Message());
    return 1;
  }
  collector::Admission admission(settings, settings.spool + "/pins");
  if (auto opened = admission.Open(); !opened) {
    logLine(opened.error().Message());
    return 1;
  }
  auto server = collector::Server::Start(settings, admission, **spool);
  if (!server) {
    logLine(server.error().Message());
    return 1;
  }
  collector::Shipper shipper(**spool, settings.clickhouse, settings.database, settings.retentionDays, logLine);
  shipper.Start();
  // Flushed at once so that a reader of standard output sees the port as soon as uploads are
  // taken.
  fmt::print("listening on {}:{}\n", settings.listenAddress, (*server)->Port());
  std::fflush(stdout);
  signals.Wait();
  util::DropUnheardStopSignals();
  // Uploads in flight get their commit (or 503) before the listener ends.
  (*server)->Quiesce();
  (*spool)->Stop();
  (*server)->Stop();
  // The shipper stops last, after the spool and the listener.
  shipper.Stop();
  const auto& counts = (*server)->Counts();
  logLine(fmt::format("stopped: {} uploads accepted, {} refused", counts.accepted.load(), counts.refused.load()));
  return 0;
}

}  // namespace collectorcli
