#pragma once

// The day an upload reports: the sending server's yesterday, in its own time
// zone, at the moment the upload was received.

#include <cstdint>
#include <string>
#include <string_view>

namespace collector {

// Whether `zone` is a time zone of the tz database ("Europe/Berlin", "UTC").
bool IsKnownTimeZone(std::string_view zone);

// The calendar day before the one that `unixMicros` falls on in `zone` (a
// known zone, or empty for this host's own), as YYYY-MM-DD.
std::string YesterdayAt(std::int64_t unixMicros, std::string_view zone);

}  // namespace collector
