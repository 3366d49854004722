#pragma once

// One probe: an HTTP GET of a site URL, folded into a Result. The package's
// own; everything outside it probes through a Prober.

#include "probe/prober.hpp"
#include "util/error.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace probe {

// Prober::Check with `parts`, without waiting for a slot of their budget.
util::Expected<Probe> makeRequest(const ProberParts& parts, const std::string& url, std::chrono::nanoseconds timeout);

// The status text of a final response: for HTTP/1.x the status line after its
// protocol ("404 Not Found" from "HTTP/1.1 404 Not Found\r\n"); for HTTP/2 and
// HTTP/3, which carry no reason phrase, the code and its standard phrase, so the
// same answer gives the same text over every protocol. `httpVersion` is
// libcurl's CURLINFO_HTTP_VERSION value.
std::string statusText(long httpVersion, std::string_view statusLine, long code);

}  // namespace probe
