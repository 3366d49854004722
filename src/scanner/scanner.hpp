#pragma once

// The scanner daemon: one instance per host, guarded by the lock file; a probe
// job that starts a probe run every configured number of minutes and a restart
// job that, each local midnight, replaces it by a fresh one for the new day;
// an orderly stop on SIGINT or SIGTERM. Its messages go to standard output,
// one line each, beginning with "ERROR: ".

namespace scanner {

// The whole daemon: lock, error reporting, schedule, wait for a stop signal,
// stop. A lock held by another process is asked for again for 2 seconds
// before the daemon ends as the second instance. Gives the exit status: 0
// for the second instance and for an orderly stop, 1 when start-up failed
// (the message names the step and why), so that the service manager sees a
// failure and restarts it. Must be called before the process starts any
// thread.
int Main();

}  // namespace scanner
