#pragma once

// What a probe learned besides its outcome: where its time went, why it
// failed and the certificate it was shown. It travels with the Result from
// the probe to the store's insight tables and to the `rvx` command.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Why a probe failed. Stores keep its key (CauseKey), never its number.
enum class Cause : int {
  None = 0,           // the probe succeeded (200, body read)
  NoSuchHost,         // the name does not exist or has no address
  DnsTimeout,         // the name servers gave no answer in time
  NameServerFailure,  // the name servers answered with a failure
  Refused,            // the connection was refused
  Reset,              // the connection was reset or closed before an answer
  ConnectTimeout,     // the connection was not made in time
  TlsHandshake,       // the TLS handshake failed
  CertExpired,        // the certificate has expired (or is not valid yet)
  CertUntrusted,      // the certificate is not signed by a trusted authority
  CertWrongName,      // the certificate is for another name
  SchemeRefused,      // the URL or a redirect has a scheme other than http and https
  InvalidUrl,         // the URL or a redirect target cannot be parsed
  TooManyRedirects,   // a tenth redirect in a row
  LinkLocalRefused,   // the site's addresses are all link-local
  ResponseTimeout,    // connected, but no response head in time
  BodyTimeout,        // the response's body did not arrive in time
  BodyCutOff,         // the response's body ended early
  HttpStatus,         // an answer with a code other than 200
  NoRoute,            // no route to the site's network or host
  AnswerTooLarge,     // the answer's head, or a line of it, is larger than the probe takes
  RedirectRefused,    // a redirect to a loopback or unspecified address, or to another port of another host
  TlsTimeout,         // connected, but the TLS handshake did not end in time
  Other,              // any other failure before an answer
};

inline constexpr int kCauseCount = static_cast<int>(Cause::Other) + 1;

// The cause's stable key, as stored and printed in JSON ("no_such_host").
std::string_view CauseKey(Cause cause);
// The cause for `key`; nothing for an unknown key.
std::optional<Cause> CauseFromKey(std::string_view key);
// A few words for people ("no such host").
std::string_view CauseText(Cause cause);
// True for the causes that a 408 outcome has (the time-outs).
bool IsTimeout(Cause cause);

// Where a probe's time went, summed over its redirect hops, in microseconds.
// Each phase starts where the one before it ended.
struct PhaseTimes {
  std::chrono::microseconds dns{0};        // name look-ups
  std::chrono::microseconds connect{0};    // TCP connects (0 on a reused connection)
  std::chrono::microseconds tls{0};        // TLS handshakes (0 on http and reused connections)
  std::chrono::microseconds firstByte{0};  // from the request until the response's first byte
  std::chrono::microseconds total{0};      // the whole probe, from its start to its end
};

// The server certificate a probe was shown on a new TLS connection, also
// when it failed verification (expired, for another name).
struct Certificate {
  std::int64_t notAfter = 0;  // expiry, seconds since the epoch (UTC)
  std::string issuer;         // the issuer's distinguished name
  // Read from the handshake itself; empty (0) when only libcurl's
  // certificate info was at hand (a resumed TLS session).
  std::string subject{};             // the subject's distinguished name
  std::vector<std::string> names{};  // its subject alternative names (DNS names, addresses)
  std::int64_t notBefore = 0;        // start of validity, seconds since the epoch (UTC)
};

struct ProbeDetail {
  PhaseTimes phases;
  // A final response head came (a success or an HTTP status failure).
  bool responded = false;
  Cause cause = Cause::None;
  // The first certificate met on the chain, when a new TLS connection was made.
  std::optional<Certificate> certificate;
  // When the probe ended (its outcome's hour of the day).
  std::chrono::system_clock::time_point finishedAt{};
  // Redirects followed, and the URL of the last hop (the probed URL when
  // none was followed, empty when no hop was made).
  int redirects = 0;
  std::string finalUrl;
};

}  // namespace common
