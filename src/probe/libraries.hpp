#pragma once

// What the probes need of the libcurl and c-ares the process has loaded,
// which may be older than the ones it was built against.

#include "util/error.hpp"

#include <curl/curl.h>

#include <string>
#include <vector>

namespace probe {

// The least versions: libcurl 7.88.0 (CURLU_PUNYCODE, which older ones
// ignore, so that a name would not match its resolved entry;
// CURLOPT_QUICK_EXIT needs 7.87.0, CURLOPT_PROTOCOLS_STR 7.85.0), c-ares
// 1.16.0 (ares_getaddrinfo).
inline constexpr unsigned kLeastCurlVersion = 0x075800;
inline constexpr int kLeastAresVersion = 0x011000;

// What `curl` (as curl_version_info gives it) and the c-ares version number
// `ares` lack, one text each: a version too old, no TLS, no http or https.
std::vector<std::string> MissingFeatures(const curl_version_info_data& curl, int ares);

// Checks the loaded libraries; the error names everything missing.
util::Expected<void> CheckLibraries();

}  // namespace probe
