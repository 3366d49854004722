#pragma once

// Starting and stopping the monitoring from outside: the service manager for
// the service that runs rvx_scanner, and the cron script. Each command runs
// to the end of its output, copied into the command log, before the next one
// starts. Only a command that cannot be run, a log that cannot be opened, or a
// command killed at its bound fails a step; the command's own exit status is
// never examined.

#include "util/error.hpp"
#include "util/process.hpp"

#include <chrono>
#include <cstddef>
#include <string_view>

namespace apicli {

inline constexpr std::string_view kServiceName = "zq_rvx_scanner";

// How long a service-manager command may run: longer than the unit's own
// 120-second stop time-out, so a slow stop ends on the manager's terms. The
// cron script only edits a file. A command still running then is killed with
// whatever it started, and the step fails. Their output is copied into the
// command log up to kMaxCommandOutput bytes; more fails the step the same way.
inline constexpr std::chrono::milliseconds kServiceCommandLimit{180000};
inline constexpr std::chrono::milliseconds kCronCommandLimit{60000};
inline constexpr std::size_t kMaxCommandOutput = 4 * 1024 * 1024;

// Runs `argv` within `bounds` with both output streams copied into the command
// log (logger::CommandLogCopy) until it has exited and its output has ended,
// or a process it left behind keeps the pipes open but silent. The log is
// opened once the command runs; a command started is waited for even when
// the log cannot be opened, and the open error is given. A bound reached
// ends the copy with an "ERROR: <text>" record and is given as well.
util::Expected<void> runLogged(const util::Argv& argv, const util::Bounds& bounds);

// Runs "systemctl `action` `name`", or "service `name` `action`" when the
// systemctl probe path does not exist; the program is found through PATH.
// The command may run for `limit`.
util::Expected<void> runServiceCmd(std::string_view name, std::string_view action,
                                   std::chrono::milliseconds limit = kServiceCommandLimit);

// Runs the cron script with its interpreter and `option` ("-i" or "-d"),
// for at most `limit`.
util::Expected<void> runCronCmd(std::string_view option, std::chrono::milliseconds limit = kCronCommandLimit);

// Enables and starts the service, then installs the cron entry. A step that
// fails ends the process with the command-error envelope.
void startMonitoring();

// Stops and disables the service, then removes the cron entry. A step that
// fails ends the process with the command-error envelope.
void stopMonitoring();

}  // namespace apicli
