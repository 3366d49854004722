#pragma once

// Child processes: started with posix_spawn from an argument vector (never a
// shell), waited for with waitpid retried on EINTR. A failure's text names
// the cause: the start failure, "exit status N", or "signal: killed".
// A child gets only its three standard streams (every other descriptor is
// closed), an empty signal mask and default signal dispositions; it inherits
// the environment and the working directory.

#include "util/error.hpp"
#include "util/fd.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// `argv[0]` without a "/" is looked up in PATH; with one it is used as given.
using Argv = std::vector<std::string>;

// Runs the program with standard input, output and error on /dev/null and
// waits for it. No error only for exit status 0.
Expected<void> RunQuiet(const Argv& argv);

// Runs the program with standard input and error on /dev/null and gives its
// whole standard output, read to its end. No error only for exit status 0.
Expected<std::string> RunCapture(const Argv& argv);

// A started child whose standard output and error are pipes; standard input
// is /dev/null. The caller drains both pipes and then reaps the child.
struct PipedChild {
  pid_t pid = -1;
  UniqueFd out;
  UniqueFd err;
};

// Starts the program with its output and error on pipes. A start failure
// (missing program, no permission, not an executable) is an error and no
// child is left behind.
Expected<PipedChild> SpawnPiped(const Argv& argv);

// Waits for `pid` and folds its end into an error as above.
Expected<void> Wait(pid_t pid);

// Waits at most `timeout` for `pid`. As Wait when the child ends in time;
// otherwise a Kind::Timeout error, and the child is left running and unreaped
// (kill it and Wait, or Wait again later).
Expected<void> WaitFor(pid_t pid, std::chrono::milliseconds timeout);

// Which pipe of a PipedChild a chunk of output came from.
enum class Stream : std::uint8_t { Out, Err };

// Reads both pipes of `child` at the same time, so a child that fills one of
// them never stalls, and hands every chunk to `sink` as it arrives. Each pipe
// is closed in `child` when it ends. Gives true when both have ended, false
// when `deadline` passed first (the pipes not yet ended stay open); a read
// error ends the draining with that error.
Expected<bool> DrainPiped(PipedChild& child, const std::function<void(Stream, std::string_view)>& sink,
                          std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// The text of a child's end as a wait status describes it: "" for exit
// status 0, "exit status N", "signal: killed", "signal: terminated"...
std::string DescribeWaitStatus(int status);

}  // namespace util
