#include "probe/hopinfo.hpp"

#include "probe/budget.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

namespace probe {

namespace {

using common::Cause;
using std::chrono::microseconds;

// OpenSSL's verification results (X509_V_ERR_*), as CURLINFO_SSL_VERIFYRESULT
// gives them; only the OpenSSL flavour of libcurl reports these numbers.
constexpr long kUnspecified = 1;
constexpr long kCertNotYetValid = 9;
constexpr long kCertHasExpired = 10;
constexpr long kHostnameMismatch = 62;
constexpr long kIpAddressMismatch = 64;

curl_off_t timeOf(CURL* easy, CURLINFO info) {
  curl_off_t t = 0;
  if (curl_easy_getinfo(easy, info, &t) != CURLE_OK) return 0;
  return std::max<curl_off_t>(t, 0);
}

bool tlsIsOpenSsl() {
  static const bool openssl = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->ssl_version != nullptr && std::strncmp(info->ssl_version, "OpenSSL", 7) == 0;
  }();
  return openssl;
}

Cause certificateCause(long verify) {
  if (!tlsIsOpenSsl()) return Cause::CertUntrusted;
  switch (verify) {
    case kCertHasExpired:
    case kCertNotYetValid: return Cause::CertExpired;
    // libcurl checks the name itself before it reads OpenSSL's result, and
    // leaves the result at 1 (X509_V_ERR_UNSPECIFIED) when the name fails.
    case kUnspecified:
    case kHostnameMismatch:
    case kIpAddressMismatch: return Cause::CertWrongName;
    default: return Cause::CertUntrusted;
  }
}

Cause causeOfErrno(long err, Cause otherwise) {
  switch (err) {
    case ECONNREFUSED: return Cause::Refused;
    case ECONNRESET:
    case EPIPE: return Cause::Reset;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EADDRNOTAVAIL: return Cause::NoRoute;
    default: return otherwise;
  }
}

std::string_view fieldValue(std::string_view entry, std::string_view name) {
  if (!entry.starts_with(name) || entry.size() <= name.size() || entry[name.size()] != ':') return {};
  return entry.substr(name.size() + 1);
}

}  // namespace

void addHopPhases(CURL* easy, common::PhaseTimes& phases) {
  // Each CURLINFO time runs from the start of this hop's transfer to the end
  // of its phase; a phase that did not happen reads 0 or the time before it.
  // Our own look-ups come before the transfer, so libcurl's look-up is only
  // that of a proxy's name (else a few microseconds in its table): it counts
  // as connecting.
  const curl_off_t connect = timeOf(easy, CURLINFO_CONNECT_TIME_T);
  const curl_off_t tls = std::max(timeOf(easy, CURLINFO_APPCONNECT_TIME_T), connect);
  const curl_off_t start = timeOf(easy, CURLINFO_STARTTRANSFER_TIME_T);
  phases.connect += microseconds(connect);
  phases.tls += microseconds(tls - connect);
  if (start > 0) phases.firstByte += microseconds(std::max<curl_off_t>(start - tls, 0));
}

std::optional<std::int64_t> parseCertificateTime(std::string_view text) {
  const std::string copy(text);
  std::tm tm{};
  const char* end = ::strptime(copy.c_str(), "%b %d %H:%M:%S %Y GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(::timegm(&tm));
}

std::optional<common::Certificate> hopCertificate(CURL* easy) {
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr || info->num_of_certs < 1) {
    return std::nullopt;
  }
  // The server's own certificate comes first; the rest is its chain.
  std::optional<std::int64_t> notAfter;
  std::string issuer;
  for (const curl_slist* entry = info->certinfo[0]; entry != nullptr; entry = entry->next) {
    const std::string_view text(entry->data);
    if (auto value = fieldValue(text, "Expire date"); !value.empty()) notAfter = parseCertificateTime(value);
    if (auto value = fieldValue(text, "Issuer"); !value.empty()) issuer = value;
  }
  if (!notAfter) return std::nullopt;
  return common::Certificate{*notAfter, std::move(issuer)};
}

EndBeforeHead ReadEndBeforeHead(CURL* easy, CURLcode rc, int socketErrno, std::string_view errorText) {
  EndBeforeHead end;
  end.rc = rc;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &end.osErrno);
  end.socketErrno = socketErrno;
  end.bytesCame = timeOf(easy, CURLINFO_STARTTRANSFER_TIME_T) > 0;
  end.requestSent = timeOf(easy, CURLINFO_PRETRANSFER_TIME_T) > 0;
  curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &end.verifyResult);
  end.errorText = errorText;
  return end;
}

util::Expected<Cause> CauseBeforeHead(const EndBeforeHead& end) {
  const CURLcode rc = end.rc;
  const long osErrno = end.osErrno;
  // Once the site's first bytes came, a head libcurl will not take is the
  // site's answer: a line of 100 KiB it refuses as out of memory, a head of
  // 300 KiB as a receive error.
  if (end.bytesCame) {
    if (rc == CURLE_OUT_OF_MEMORY) return Cause::AnswerTooLarge;
    if (rc == CURLE_RECV_ERROR && end.errorText.starts_with("Too large response headers")) return Cause::AnswerTooLarge;
  }
  // Over HTTP/2 the head comes in nghttp2's callbacks, which libcurl fails
  // (NGHTTP2_ERR_CALLBACK_FAILURE) once the head outgrows its buffer: the
  // site's header frames had come, though no first byte is counted.
  if (rc == CURLE_RECV_ERROR &&
      end.errorText.starts_with("h2_process_pending_input: nghttp2_session_mem_recv() returned -902")) {
    return Cause::AnswerTooLarge;
  }
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      // Until the request could be sent (TCP and TLS set up, or a connection
      // reused) the time went into connecting.
      return end.requestSent ? Cause::ResponseTimeout : Cause::ConnectTimeout;
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return util::Unexpected(util::Error::New(fmt::format("HTTP client failed: {}", curl_easy_strerror(rc))));
    default: break;
  }
  // libcurl reports a socket() that failed only as a failure to connect.
  const long shortage = IsResourceShortage(end.socketErrno) ? end.socketErrno : osErrno;
  if (IsResourceShortage(shortage)) {
    return util::Unexpected(util::Error::FromErrno(static_cast<int>(shortage),
                                                   fmt::format("HTTP client failed ({})", curl_easy_strerror(rc))));
  }
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return osErrno == ETIMEDOUT ? Cause::ConnectTimeout : causeOfErrno(osErrno, Cause::Other);
    case CURLE_COULDNT_RESOLVE_HOST: return Cause::NoSuchHost;
    case CURLE_PEER_FAILED_VERIFICATION: return certificateCause(end.verifyResult);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED: return Cause::TlsHandshake;
    case CURLE_GOT_NOTHING: return Cause::Reset;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return causeOfErrno(osErrno, Cause::Reset);
    case CURLE_URL_MALFORMAT: return Cause::InvalidUrl;
    case CURLE_UNSUPPORTED_PROTOCOL: return Cause::SchemeRefused;
    case CURLE_TOO_MANY_REDIRECTS: return Cause::TooManyRedirects;
    default: return Cause::Other;
  }
}

long CodeBeforeHead(Cause cause) { return common::IsTimeout(cause) ? 408 : 523; }

Cause causeOfLookup(LookupStatus status) {
  switch (status) {
    case LookupStatus::Found: return Cause::None;
    case LookupStatus::NoSuchHost: return Cause::NoSuchHost;
    case LookupStatus::ServerFailure: return Cause::NameServerFailure;
    case LookupStatus::TimedOut: return Cause::DnsTimeout;
    case LookupStatus::LinkLocalOnly: return Cause::LinkLocalRefused;
  }
  return Cause::Other;
}

}  // namespace probe
