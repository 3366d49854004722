#pragma once

// One probe run over a URL list, by the real rvx_scanner or by curl, with the
// figures the benchmark compares.

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct RunFigures {
  double wallSeconds = 0;   // from the start of the process to its last outcome
  double startSeconds = 0;  // from the start of the process to its first outcome (daemon only)
  double cpuSeconds = 0;    // user + system of the process itself
  double peakRssMiB = 0;
  double peakAnonMiB = 0;  // the process's own memory, sampled (anonsampler.hpp)
  std::int64_t outcomes = 0;
  std::int64_t syncs = -1;  // fsync and fdatasync calls; -1 when not counted
  // Bytes the daemon passed to write calls over its whole life (the store's
  // log, its write-back at checkpoints); -1 when not measured.
  double writtenBytes = -1;
};

struct RunSettings {
  int workers = 10;
  int timeoutSeconds = 10;
  // The daemon to run; empty for the one built beside the benchmark.
  std::string scanner = {};
  // A program the daemon or curl runs under in its own process (valgrind,
  // callgrind.hpp); empty for none.
  std::vector<std::string> under = {};
};

// How the daemon's sync calls are counted: in the kernel by `perf stat`
// (tracepoints, nothing stops), or by `strace -c`, which stops the daemon.
enum class SyncCounter { None, Perf, Strace };

// The best counter this machine has.
SyncCounter AvailableSyncCounter();

// The built rvx_scanner, as the service manager starts it, under the
// benchmark build's root prefix: a configuration of `settings` with a probe
// interval of an hour, `urls` as the URL list (the list script is a stand-in
// that leaves it alone) and the day's store filled from it beforehand, as on
// every run of a day but the first. Timed from the start to the last
// outcome recorded, when the daemon is stopped with SIGTERM. Under `counter`
// (figures.syncs), whose own cost spoils the other figures of that run.
RunFigures RunScanner(const std::vector<std::string>& urls, const RunSettings& settings,
                      SyncCounter counter = SyncCounter::None);

// curl --parallel over the same list with the same worker count, time-out
// and redirect limit, every body to /dev/null.
RunFigures RunCurl(const std::vector<std::string>& urls, const RunSettings& settings);

}  // namespace bench
