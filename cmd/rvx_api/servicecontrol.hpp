#pragma once

// Starting and stopping the monitoring from outside: the service manager for
// the service that runs rvx_scanner, and the cron script. Each command runs
// to the end of its output, copied into the command log, before the next one
// starts. Only a command that cannot be run (or a log that cannot be opened)
// fails a step; the command's own exit status is never examined.

#include "util/error.hpp"

#include <string_view>

namespace rvxapi {

inline constexpr std::string_view kServiceName = "zq_rvx_scanner";

// Runs "systemctl `action` `name`", or "service `name` `action`" when the
// systemctl probe path does not exist; the program is found through PATH.
util::Expected<void> runServiceCmd(std::string_view name, std::string_view action);

// Runs the cron script with its interpreter and `option` ("-i" or "-d").
util::Expected<void> runCronCmd(std::string_view option);

// Enables and starts the service, then installs the cron entry. A step that
// fails ends the process with the command-error envelope.
void startMonitoring();

// Stops and disables the service, then removes the cron entry. A step that
// fails ends the process with the command-error envelope.
void stopMonitoring();

}  // namespace rvxapi
