#pragma once

// The command log: the output of the service-control commands, one record per
// line, each prefixed with the local date and time.

#include "util/error.hpp"
#include "util/fd.hpp"

#include <chrono>
#include <cstddef>
#include <functional>

namespace logger {

// Longest line the log copies, its "\n" included; a longer one ends the copy.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Once the child has exited, the copy waits this long for its pipes to go
// silent (a process it left behind may still hold them), and no longer than
// kAfterExitLimit in all.
inline constexpr std::chrono::milliseconds kQuietAfterExit{1000};
inline constexpr std::chrono::milliseconds kAfterExitLimit{5000};

// Says whether the child writing into the pipes has exited; asked between reads.
using ChildExited = std::function<bool()>;

// Appends the child's standard output and then its standard error, read as one
// byte sequence, to the command log (created 0644), one "YYYY/MM/DD HH:MM:SS line"
// record per line; a "\r" before "\n" is dropped. Both pipes are drained at
// once so the child cannot stall on either. A line over kMaxLineBytes or a
// read error ends the copy with one "ERROR: <text>" record and is no error;
// the rest of the output is read and dropped.
// Returns an error only when the log cannot be opened; nothing is read then.
// With `exited`, the copy also ends once the child has exited and the pipes
// stay silent as kQuietAfterExit says.
util::Expected<void> LogCmdOutputToLogFile(util::UniqueFd out, util::UniqueFd err,
                                           const ChildExited& exited = {});

}  // namespace logger
