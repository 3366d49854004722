#pragma once

// The command log: the output of the service-control commands, one record per
// line, each prefixed with the local date and time.

#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"

#include <cstddef>

namespace logger {

// Longest line the log copies, its "\n" included; a longer one ends the copy.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Opens the command log for appending, creating it with mode 0644. A symbolic
// link, a file that is not a regular one, or one with other hard links at the
// log's path is refused with an error naming the path and the reason.
util::Expected<util::UniqueFd> OpenCommandLog();

// Appends the child's standard output and then its standard error, read as one
// byte sequence, to the command log (OpenCommandLog), one "YYYY/MM/DD HH:MM:SS
// line" record per line; a "\r" before "\n" is dropped. Both pipes are drained
// at once so the child cannot stall on either. A line over kMaxLineBytes or a
// read error ends the copy with one "ERROR: <text>" record and is no error;
// the rest of the output is read and dropped.
// Returns an error only when the log cannot be opened; nothing is read then.
util::Expected<void> LogCmdOutputToLogFile(util::UniqueFd out, util::UniqueFd err);

// The same for `child`, started with both streams piped, which is then reaped.
// The log is opened once the child runs, so a command takes effect even when
// its log cannot be opened; the child is then waited for all the same and the
// open error is returned. A bound the child reaches ends the copy with an
// "ERROR: <text>" record and is returned. Its exit status is not examined.
util::Expected<void> LogChildOutput(util::BoundedChild child);

}  // namespace logger
