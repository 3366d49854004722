#pragma once

// Per-day file names and facts about the host: whether a file exists, whether
// another process holds the daemon's lock, and this server's identifier.

#include "util/error.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// The local calendar date as "YYYY-MM-DD": today, or the day before when
// `yesterday` is set. The clock is read anew at every call.
std::string GetDate(bool yesterday);
// As above for the instant `now` instead of the clock.
std::string GetDate(bool yesterday, std::chrono::system_clock::time_point now);

// The statistics database of today (or of yesterday): DataDir/rvx-db-<date>.sqlite.
std::string GetDBPath(bool yesterday);
std::string GetDBPath(bool yesterday, std::chrono::system_clock::time_point now);
// The store of the day before the one `dbPath` names (".../rvx-db-<date>.sqlite"),
// in the same folder; nothing when dbPath names no day.
std::optional<std::string> GetDBPathBefore(std::string_view dbPath);

// The report file of yesterday: DataDir/rvx_report-<date>.json.
std::string GetReportPath();
std::string GetReportPath(std::chrono::system_clock::time_point now);

// True when something exists at `path` (links followed; a directory counts).
// False without error when it does not exist; false with the error when the
// test itself failed (for example no permission on a directory of the path).
util::Expected<bool> IsFileExists(const std::string& path);
// The same test, used for store files.
util::Expected<bool> IsDatabaseExists(const std::string& path);

// True when another process holds the exclusive lock on `path`. Creates the
// file (mode 0600) when missing and never keeps the lock. An error means the
// probe failed; callers treat it as "held".
util::Expected<bool> HasLock(const std::string& path);

// The server identifier from the system identifier file, without its "ID-" prefix.
util::Expected<std::string> GetServerID();
// The same from `content`, the text of the system identifier file at `path`
// (named in the errors).
util::Expected<std::string> ServerIDFromXML(std::string_view content, const std::string& path);
// "ID-" followed by the server identifier, or "" when it cannot be read.
std::string GetSystemIDOrEmpty();

}  // namespace common
