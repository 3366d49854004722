#pragma once

// Child processes: started with posix_spawn from an argument vector (never a
// shell), waited for with waitpid retried on EINTR. A failure's text names
// the cause: the start failure, "exit status N", or "signal: killed".

#include "util/error.hpp"
#include "util/fd.hpp"

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace util {

// `argv[0]` without a "/" is looked up in PATH; with one it is used as given.
using Argv = std::vector<std::string>;

// Runs the program with standard input, output and error on /dev/null and
// waits for it. No error only for exit status 0.
Expected<void> RunQuiet(const Argv& argv);

// Runs the program with standard input and error on /dev/null and gives its
// whole standard output. No error only for exit status 0.
Expected<std::string> RunCapture(const Argv& argv);

// A started child whose standard output and error are pipes; standard input
// is /dev/null. The caller drains both pipes and then reaps the child.
struct PipedChild {
  pid_t pid = -1;
  UniqueFd out;
  UniqueFd err;
};

Expected<PipedChild> SpawnPiped(const Argv& argv);

// Waits for `pid` and folds its end into an error as above.
Expected<void> Wait(pid_t pid);

}  // namespace util
