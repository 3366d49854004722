#pragma once

// Sending one upload record to the statistics service.

#include "clickhousereporter/clickhousereport.hpp"
#include "util/error.hpp"

#include <string>

namespace clickhousereporter {

// Posts `report` as JSON to the built-in statistics endpoint, waiting at most
// the built-in time-out for the exchange. Only an answer 200 is success:
// "ErrorReport field must not be nil" / "DurationReport field must not be nil"
// for an absent list, "Post request to <endpoint> failed: <cause>" when no
// answer came, "Report didn't send succesfully: <status>" for any other status.
util::Expected<void> SendReport(const ClickHouseReport& report);

// SendReport to the endpoint `url`, waiting at most `timeoutSeconds`.
util::Expected<void> SendReportTo(const ClickHouseReport& report, const std::string& url, long timeoutSeconds);

}  // namespace clickhousereporter
