#pragma once

// Fake service managers and cron interpreter on a PATH of their own: each
// fake records its name and arguments as one line of a calls file and prints
// one line on each stream, so a test sees both what was run and what the
// program made of the output.

#include <string>
#include <vector>

namespace testsupport {

// Writes an executable shell script at `path` that appends "<name> <args>" to
// `callsFile`, prints "out: <name> <args>" and "err: <name> <args>" on
// standard output and error, and then runs `extra`.
void WriteFakeCommand(const std::string& path, const std::string& name, const std::string& callsFile,
                      const std::string& extra = "");

// The lines of the command log, where the fakes' output lands, each without
// its date and time (a line without them, which the test is told of, whole).
std::vector<std::string> CommandLogLines();

}  // namespace testsupport
