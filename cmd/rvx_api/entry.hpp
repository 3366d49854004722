#pragma once

// The entry of rvx_api: error reporting set up, the arguments parsed, and the
// first command option in table order run.

namespace apicli {

// Runs one invocation with the process's `argc` and `argv` and returns its
// exit status: 0 after a handler, or with positional arguments alone; 1 after
// the usage text when nothing was given; 2 (after the parser's text) for
// rejected arguments. Failing handlers end the process themselves with 1.
// "--version" as the only argument prints "rvx_api VERSION" and gives 0,
// before error reporting is set up.
int Run(int argc, char** argv);

}  // namespace apicli
