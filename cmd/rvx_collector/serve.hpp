#pragma once

// The collector's service: listener, spool and shipper from one settings
// file, until SIGTERM or SIGINT.

#include "collector/settings.hpp"

namespace collectorcli {

// Runs the service with `settings`; prints "listening on ADDRESS:PORT" once
// it takes uploads. Gives the exit status: 0 after a stop signal, 1 when it
// cannot start.
int Serve(const collector::Settings& settings);

}  // namespace collectorcli
