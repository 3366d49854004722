#pragma once

// Runs a built program the way its callers do: an argument vector (argv[0]
// as the caller writes it, which need not be the program's path), standard
// input empty, standard output and error captured, and the exit status.

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

struct ProgramRun {
  // The exit status, or -1 when the program was ended by a signal, could
  // not start or overran the time limit.
  int exitStatus = -1;
  std::string out;
  std::string err;
  // The program had not ended within the limit and was killed.
  bool timedOut = false;
};

// Starts the program at `path` with `argv` (argv[0] included) and the test's
// environment, reads both streams to their end and reaps it. A program still
// running after `limit` is killed, so a hang fails a test instead of stalling it.
ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& argv,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace testsupport
