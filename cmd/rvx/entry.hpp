#pragma once

// The entry of `rvx`, the administrator's command: the arguments parsed and
// one of its commands run (sites, check, report).

namespace insightcli {

// Runs one invocation and returns its exit status: 0 on success; 1 when a
// command failed (for check: when any URL did not succeed), its reason on
// standard error; 2 for rejected arguments, after the usage text.
int Run(int argc, char** argv);

}  // namespace insightcli
