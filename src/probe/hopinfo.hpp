#pragma once

// What one finished transfer of a probe tells beyond its outcome: the time of
// each phase, the certificate it was shown and why it failed. Read from the
// easy handle after the transport has run it.

#include "common/probedetail.hpp"
#include "probe/resolver.hpp"
#include "util/error.hpp"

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

// What a hop's transfer that ended before a response head came left behind.
struct EndBeforeHead {
  CURLcode rc = CURLE_OK;
  long osErrno = 0;            // CURLINFO_OS_ERRNO
  int socketErrno = 0;         // errno of a socket() of the hop that failed, 0 when none did
  bool bytesCame = false;      // the site's first bytes arrived
  bool requestSent = false;    // TCP and TLS were set up, or a connection reused
  long verifyResult = 0;       // CURLINFO_SSL_VERIFYRESULT
  std::string_view errorText;  // libcurl's message (CURLOPT_ERRORBUFFER)
};

// What `easy`, which ended with `rc`, left behind; `socketErrno` and
// `errorText` are the hop's own records of it.
EndBeforeHead ReadEndBeforeHead(CURL* easy, CURLcode rc, int socketErrno, std::string_view errorText);

// Why the probe failed; its code follows from the cause (CodeBeforeHead).
// The error is a fault of this host, never of the site: no descriptor or
// memory was left, the HTTP client failed, or a proxy's name was not found.
// The probe then did not happen. A time-out is a time-out whatever else
// went wrong; a head too large, once the site's first bytes came, is the
// site's answer.
util::Expected<common::Cause> CauseBeforeHead(const EndBeforeHead& end);

// The code of a probe that got no response: 408 for a time-out, else 523.
long CodeBeforeHead(common::Cause cause);

// Why a look-up that found no address to connect to failed.
common::Cause causeOfLookup(LookupStatus status);

}  // namespace probe
