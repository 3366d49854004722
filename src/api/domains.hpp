#pragma once

// Running the companion script that writes the URL list.

#include "util/error.hpp"

#include <string>

namespace api {

// Runs vars::GetDomainsScriptPath as a program (its "#!" line picks the
// interpreter; no arguments; standard streams on /dev/null) and waits for it.
// No error only for exit status 0; otherwise the error names the cause: the
// start failure ("fork/exec <path>: Permission denied"), "exit status 1" or
// "signal: killed".
util::Expected<void> RunGetDomains();

// The same for the script at `scriptPath`.
util::Expected<void> RunGetDomains(const std::string& scriptPath);

}  // namespace api
