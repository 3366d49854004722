#pragma once

// Runs a piece of the test program in a forked child, for code that prints
// to standard output or ends the process (the CLI's envelope printers).

#include <functional>
#include <string>

namespace testsupport {

struct ForkedRun {
  // The exit status, or -1 when the child was ended by a signal.
  int exitStatus = -1;
  std::string out;
};

// Runs `body` in a forked child with standard output captured; a body that
// returns ends the child with status 0.
ForkedRun RunForked(const std::function<void()>& body);

}  // namespace testsupport
