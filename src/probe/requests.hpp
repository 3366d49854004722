#pragma once

// One probe: an HTTP GET of a site URL, folded into a Result. Used by the
// workers of a probe run; declared here so tests can drive it directly.

#include "common/probedetail.hpp"
#include "common/result.hpp"
#include "util/error.hpp"

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <string_view>

namespace probe {

struct Probe {
  common::Result result;
  // Phases, the failure's cause (consistent with the Result: a 408 has a
  // time-out cause, 523 a cause before any response) and the certificate.
  common::ProbeDetail detail;
};

// Probes `url` exactly as the list gives it:
// - no response head within `timeout`, whoever noticed first (our own clock,
//   libcurl's, the resolver's or the kernel's connect time-out), while
//   resolving, connecting, in TLS, redirects or the head: 408 "408 Request
//   Timeout Error", Duration 0;
// - any other failure to get a response (bad URL, a scheme other than http and
//   https for the URL or any redirect, no such name, a failing name server,
//   refused, reset, certificate not trusted, a link-local address or a name
//   with only link-local addresses, a tenth redirect in a row): 523 "523
//   Origin Is Unreachable", Duration 0;
// - a response whose body could not be read to its end (cut off, or the time-out
//   ran out while reading): the response's code and status text, Duration 0;
// - otherwise the response's code and status text and the time from the start
//   until the body was read; only code 200 is without HasError.
// The whole exchange is bounded by `timeout`; 0 or less means no bound of its own.
// Redirects (301, 302, 303, 307, 308) are followed, bodies are read and dropped,
// no cookies are kept, and proxies are taken from the environment; names are
// resolved as ResolveHost does (not for a hop that goes through a proxy).
// The error is a fault of this host, never of the site: the HTTP client or
// the resolver could not be set up or run (an option refused, no descriptor
// or memory left, no name server reachable). The probe then did not happen.
util::Expected<Probe> makeRequest(const std::string& url, std::chrono::nanoseconds timeout);

// For tests: from now on every probe's client refuses `option` as an older
// libcurl would; CURLOPT_LASTENTRY lifts the refusal.
void refuseOptionForTests(CURLoption option);

// The status text of a final response: for HTTP/1.x the status line after its
// protocol ("404 Not Found" from "HTTP/1.1 404 Not Found\r\n"); for HTTP/2 and
// HTTP/3, which carry no reason phrase, the code and its standard phrase, so the
// same answer gives the same text over every protocol. `httpVersion` is
// libcurl's CURLINFO_HTTP_VERSION value.
std::string statusText(long httpVersion, std::string_view statusLine, long code);

}  // namespace probe
