#pragma once

// Printing the envelope and ending a failed run. The ...AndExit functions
// hand the error to error reporting first, print a failure envelope on
// standard output and exit with status 1; they never return.

#include "cliresponse/response.hpp"
#include "util/error.hpp"

namespace logger {

inline constexpr int kFailureExitStatus = 1;

// Prints `response` and "\n" on standard output (write errors are ignored).
void LogResponse(const cliresponse::CliResponse& response);

// Reports `err`, prints the failure envelope with `context` (whose "error"
// entry the caller has set) and exits 1.
[[noreturn]] void LogErrorAndExit(const util::Error& err, const cliresponse::Context& context);

// Reports `err` and exits 1 after the internal-error envelope; the error's
// own text is not printed.
[[noreturn]] void LogUnknownErrorAndExit(const util::Error& err);

// Reports `err` and exits 1 after the failure envelope with
// "Error while executing command".
[[noreturn]] void LogCommandErrorAndExit(const util::Error& err);

}  // namespace logger
