/*
 * Maps each failure cause to a short key and a readable text through one table indexed by the
 * enumeration's value, and maps a key back to its cause. A value past the end of the table falls
 * back to the last row, so any cause value gets a name. IsTimeout picks out four of the time-out
 * causes.
 */
#include "common/probedetail.hpp"

#include <array>

namespace common {

namespace {

struct CauseName {
  std::string_view key;
  std::string_view text;
};

// In the order of the enumeration.
constexpr std::array<CauseName, kCauseCount> kNames{{
    {"none", "none"},
    {"no_such_host", "no such host"},
    {"dns_timeout", "DNS time-out"},
    {"name_server_failure", "name server failure"},
    {"refused", "connection refused"},
    {"reset", "connection reset"},
    {"connect_timeout", "connect time-out"},
    {"tls_handshake", "TLS handshake failed"},
    {"cert_expired", "certificate expired"},
    {"cert_untrusted", "certificate not trusted"},
    {"cert_wrong_name", "certificate for another name"},
    {"scheme_refused", "scheme refused"},
    {"invalid_url", "invalid URL"},
    {"too_many_redirects", "too many redirects"},
    {"link_local_refused", "link-local address refused"},
    {"response_timeout", "no response in time"},
    {"body_timeout", "body time-out"},
    {"body_cut_off", "body cut off"},
    {"http_status", "HTTP status"},
    {"no_route", "no route to host"},
    {"answer_too_large", "answer too large"},
    {"redirect_refused", "redirect to this host refused"},
    {"tls_timeout", "TLS time-out"},
    {"other", "other failure"},
}};

const CauseName& names(Cause cause) {
  const auto i = static_cast<std::size_t>(cause);
  // Out-of-range values, for example from a cast, read as the final row, "other".
  return i < kNames.size() ? kNames[i] : kNames.back();
}

}  // namespace

std::string_view CauseKey(Cause cause) { return names(cause).key; }

std::string_view CauseText(Cause cause) { return names(cause).text; }

std::optional<Cause> CauseFromKey(std::string_view key) {
  // The index of a matching key is cast straight to Cause, so this relies on the row order; an
  // unknown key gives nothing.
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i].key == key) return static_cast<Cause>(i);
  }
  return std::nullopt;
}

bool IsTimeout(Cause cause) {
  return cause == Cause::DnsTimeout || cause == Cause::ConnectTimeout || cause == Cause::TlsTimeout ||
         cause == Cause::ResponseTimeout;
}

}  // namespace common
