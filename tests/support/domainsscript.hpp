#pragma once

// A stand-in for the URL-list script, for tests that run the daemon's jobs:
// the real script finds sites in web-server configurations, while these tests
// need lists of loopback URLs with ports that they write themselves.

#include <string>

namespace testsupport {

// Replaces the URL-list script in the root's share directory by one that, at
// every run, appends a line to `runLog` and copies the file `source` to the
// URL list (a temporary file renamed over it, as the real script does). While
// the file `failFlag` exists it writes that file's text on standard error,
// exits with status 1 and writes no list; while
// the file `holdFlag` (when given) exists it waits after logging the run,
// having written its process ID into that file.
void InstallDomainsScript(const std::string& source, const std::string& runLog, const std::string& failFlag,
                          const std::string& holdFlag = "");

// The number of lines in `path`; 0 when it cannot be read.
int CountLines(const std::string& path);

}  // namespace testsupport
