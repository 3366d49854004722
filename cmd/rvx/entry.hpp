#pragma once

// The entry of `rvx`, the administrator's command: the arguments parsed and
// one of its commands run (sites, check, report).

namespace insightcli {

// Runs one invocation and returns its exit status: 0 on success; 1 when a
// command failed (for check: when a site failed), its reason on standard
// error; 2 for rejected arguments, after the usage text; for check, 3 when
// no site failed but a probe could not run for a fault of this host. With
// check --plugin, the plugin's state (plugin.hpp), 3 for rejected arguments.
// "--help" alone prints the whole usage, "COMMAND ... --help" (or "-h")
// that command's part of it, "--version" the version; all on standard
// output with status 0.
int Run(int argc, char** argv);

}  // namespace insightcli
