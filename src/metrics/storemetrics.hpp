#pragma once

// The day's store as Prometheus metrics: per site (label `url`) the day's
// probes by outcome and failures by cause, the successes' latency histogram
// on the store's own buckets, the phases' means, the certificate's expiry
// and the last failure; for the monitor, its sites and undone probes.

#include "util/error.hpp"

#include <cstdio>
#include <string>

namespace metrics {

// Reads the store at `storePath` (read-only, one site at a time) and writes
// its metrics in the text exposition format to `out`. The counters are the
// day's: they start again from 0 with each day's store.
util::Expected<void> WriteStoreMetrics(const std::string& storePath, std::FILE* out);

}  // namespace metrics
