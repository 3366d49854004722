#pragma once

// The daemon's count of probe runs in progress. The firing adds 1 before it
// calls PingSites, the run takes it off when it ends (on every path), and the
// midnight restart and the stop sequence wait until it is zero.

#include "util/waitgroup.hpp"

namespace probe {

using RunCounter = util::WaitGroup;

}  // namespace probe
