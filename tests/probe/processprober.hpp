#pragma once

// The prober a test probes with when the parts do not matter: the process's
// transport, hosts file, clock and descriptor budget, as the daemon's; what
// it would report is kept.

#include "probe/prober.hpp"
#include "support/keptreports.hpp"

namespace probetest {

inline const probe::Prober& ProcessProber() {
  static testsupport::KeptReports reporter;
  static const probe::Prober prober(probe::ProcessParts(reporter));
  return prober;
}

}  // namespace probetest
