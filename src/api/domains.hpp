#pragma once

// Running the companion script that writes the URL list.

#include "util/error.hpp"

#include <chrono>
#include <stop_token>
#include <string>

namespace api {

// How long the URL-list script may run: it reads every web server's site
// configuration, which on a large host takes a while, but a script that hangs
// must not keep the daemon from probing for ever.
inline constexpr std::chrono::milliseconds kGetDomainsLimit{std::chrono::minutes(5)};

// Runs vars::GetDomainsScriptPath as a program (its "#!" line picks the
// interpreter; no arguments; standard input and output on /dev/null,
// standard error read) and waits for it, at most kGetDomainsLimit and only
// until `stop` is requested; then it is killed with whatever it started. No
// error only for exit status 0; otherwise the error names the script and the
// cause, followed by the last line the script wrote on standard error, if any:
// "the URL-list script <path> failed: exit status 1: <line>", "... failed:
// signal: killed", "... failed: fork/exec <path>: Permission denied", "...
// failed: <path> killed: still running after 300 s". On success, the last line
// the script wrote on standard error (empty if none): its note for the
// administrator, such as where it looked when it found no site.
util::Expected<std::string> RunGetDomains(std::stop_token stop = {});

// The same for the script at `scriptPath`, bounded by `limit`.
util::Expected<std::string> RunGetDomains(const std::string& scriptPath, std::chrono::milliseconds limit,
                                          std::stop_token stop = {});

}  // namespace api
