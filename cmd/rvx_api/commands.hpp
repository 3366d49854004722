#pragma once

// The command handlers of rvx_api, one per option. Each prints one envelope
// on standard output and returns (the entry then exits 0), or ends the run
// with a failure envelope and exit status 1.

#include <string>

namespace apicli {

// "status": "started" when another process holds the daemon's lock, else "stopped".
void cliCheckStatus();

// Starts the service and the cron entry when the daemon does not run
// ("starting"); otherwise answers "started", with "warning": "Email is empty"
// when the configured report e-mail is empty.
void cliStartMonitoring();

// "stopped" when the daemon does not run; otherwise prints "stopping" first,
// then stops the service and removes the cron entry.
void cliStopMonitoring();

// Writes yesterday's report file from yesterday's database.
void cliGenerateReport();

// Prints yesterday's report file (generating it when absent) with "date" =
// yesterday's date; a report that is not valid is a failure.
void cliGetReport();

// Prints the configuration record.
void cliGetConfig();

// Prints the configured report e-mail address.
void cliGetEmail();

// Uploads yesterday's report summary; prints nothing on success.
void cliSendClickHouseReport();

// Merges the JSON object `text` into the configuration file.
void cliChangeConfig(const std::string& text);

}  // namespace apicli
