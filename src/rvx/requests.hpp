#pragma once

// One probe: an HTTP GET of a site URL, folded into a Result. Used by the
// workers of a probe run; declared here so tests can drive it directly.

#include "common/result.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace rvx {

// Probes `url` exactly as the list gives it and never fails:
// - no response head within `timeout` (resolving, connecting, TLS, redirects,
//   the head): 408 "408 Request Timeout Error", Duration 0;
// - any other failure to get a response (bad URL, a scheme other than http and
//   https for the URL or any redirect, name not found, refused, certificate not
//   trusted, a tenth redirect in a row): 523 "523 Origin Is Unreachable", Duration 0;
// - a response whose body could not be read to its end (cut off, or the time-out
//   ran out while reading): the response's code and status text, Duration 0;
// - otherwise the response's code and status text and the time from the start
//   until the body was read; only code 200 is without HasError.
// The whole exchange is bounded by `timeout`; 0 or less means no bound of its own.
// Redirects (301, 302, 303, 307, 308) are followed, bodies are read and dropped,
// no cookies are kept, and proxies are taken from the environment.
common::Result makeRequest(const std::string& url, std::chrono::nanoseconds timeout);

// The status text of a final response: for HTTP/1.x the status line after its
// protocol ("404 Not Found" from "HTTP/1.1 404 Not Found\r\n"); for HTTP/2 and
// HTTP/3, which carry no reason phrase, the code and its standard phrase, so the
// same answer gives the same text over every protocol. `httpVersion` is
// libcurl's CURLINFO_HTTP_VERSION value.
std::string statusText(long httpVersion, std::string_view statusLine, long code);

}  // namespace rvx
