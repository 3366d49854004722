#pragma once

// Starts the servers and programs these tests drive as the service manager
// would: standard input from /dev/null, standard output and error appended
// to one log file, and no signal blocked (the test's own mask is not theirs).

#include <sys/types.h>

#include <string>
#include <vector>

namespace collectortest {

// The child's pid, or -1 when it could not be started. `args[0]` is the
// program's absolute path.
pid_t SpawnLogged(std::vector<std::string> args, const std::string& logPath);

}  // namespace collectortest
