#pragma once

// `rvx alerts` and `rvx alerts test`: what the daemon's alerts hold and
// whether each destination takes an alert.

#include <cstdio>
#include <string>

namespace insightcli {

// Prints the destinations of the alerts file at `settingsPath`, the sites
// alerted as down and not yet as up, and the queue at `queuePath` (pending
// and failed deliveries, and those sent in the last day). Gives the exit
// status: 0, or 1 when the file or the queue cannot be read (its reason on
// standard error).
int ListAlerts(const std::string& settingsPath, const std::string& queuePath, std::FILE* out);

// Sends one test alert to every destination of the alerts file at
// `settingsPath`, now and outside the queue, and prints what each answered.
// Gives 0 when every destination took it, 1 when one did not, when there is
// none, or when the file cannot be read.
int TestAlerts(const std::string& settingsPath, std::FILE* out);

}  // namespace insightcli
