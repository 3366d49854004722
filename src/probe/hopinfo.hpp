#pragma once

// What one finished transfer of a probe tells beyond its outcome: the time of
// each phase, the certificate it was shown and why it failed. Read from the
// easy handle after the transport has run it.

#include "common/probedetail.hpp"
#include "probe/resolver.hpp"

#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace probe {

// Adds the hop's connect, TLS and first-byte times to `phases`; `dns` and
// `total` are left to the caller.
void addHopPhases(CURL* easy, common::PhaseTimes& phases);

// The server certificate of the hop's new TLS connection (CURLOPT_CERTINFO
// must have been set); nothing on a reused connection, over plain http, or
// when the certificate's fields cannot be read.
std::optional<common::Certificate> hopCertificate(CURL* easy);

// Seconds since the epoch for a certificate time as libcurl prints it
// ("Jan  2 03:04:05 2030 GMT"); nothing when it does not read as one.
std::optional<std::int64_t> parseCertificateTime(std::string_view text);

// Why the hop's transfer ended with `rc` before a response head came;
// `errorText` is libcurl's message for it (CURLOPT_ERRORBUFFER).
common::Cause causeBeforeHead(CURL* easy, CURLcode rc, std::string_view errorText);

// Why a look-up that found no address to connect to failed.
common::Cause causeOfLookup(LookupStatus status);

}  // namespace probe
