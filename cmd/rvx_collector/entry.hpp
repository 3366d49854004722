#pragma once

// The command line of rvx_collector:
//   rvx_collector [--config FILE]                       the service
//   rvx_collector report --day YYYY-MM-DD [--json | --html] [--server ID] [--top N] [--config FILE]

namespace collectorcli {

// Runs the command of `argv`; gives the exit status (2 for a usage error).
int Main(int argc, char** argv);

}  // namespace collectorcli
