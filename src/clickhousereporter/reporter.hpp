#pragma once

// Sending one upload record to the statistics service.

#include "clickhousereporter/clickhousereport.hpp"
#include "clickhousereporter/uploadtarget.hpp"
#include "util/error.hpp"

#include <string>

namespace clickhousereporter {

// Posts `report` as JSON to the statistics endpoint (the built-in one, or
// the one upload.json names, with its TLS files), waiting at most
// the built-in time-out for the exchange. Only an answer 200 is success:
// "ErrorReport field must not be nil" / "DurationReport field must not be nil"
// for an absent list, "Post request to <endpoint> failed: <cause>" when no
// answer came, "Report didn't send succesfully: <status>" for any other status;
// "<upload.json>: <what>" when that file is wrong, before anything is sent.
util::Expected<void> SendReport(const ClickHouseReport& report);

// SendReport to the endpoint `url`, waiting at most `timeoutSeconds`.
util::Expected<void> SendReportTo(const ClickHouseReport& report, const std::string& url, long timeoutSeconds);
// SendReport to `target`, verifying its certificate against target.caFile
// when given and presenting target's client certificate when given.
util::Expected<void> SendReportTo(const ClickHouseReport& report, const UploadTarget& target, long timeoutSeconds);

}  // namespace clickhousereporter
