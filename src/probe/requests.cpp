#include "probe/requests.hpp"

#include "probe/budget.hpp"
#include "probe/hopinfo.hpp"
#include "probe/hostsfile.hpp"
#include "probe/names.hpp"
#include "probe/proxy.hpp"
#include "probe/redirects.hpp"
#include "probe/tlspeek.hpp"
#include "probe/transport.hpp"
#include "util/curl.hpp"
#include "util/httphead.hpp"
#include "vars/vars.hpp"

#include <curl/options.h>
#include <fmt/format.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>
#include <span>

namespace probe {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// A chain longer than this fails, so a redirect loop cannot hold a worker.
constexpr int kMaxRedirects = 9;
const std::string kUserAgent = std::string("rvxkit/") + vars::kVersion;

bool isFollowed(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// What the header callback learns about the responses of one transfer. A new
// status line starts over, so after the transfer it describes the last one.
struct Hop {
  util::ResponseHead head;
  // The response's head names where it redirects to.
  bool location = false;
  bool https = false;
  util::CurlUrl url;
  // errno of a socket() that failed for this hop, 0 when none did.
  int socketErrno = 0;
  // Set on a redirect hop that connects to the site itself: the listed URL
  // whose addresses tell which local addresses its sockets may reach.
  const ListedOrigin* origin = nullptr;
  // When the hop's transfer started, and when its TLS handshake began (its
  // TCP connection made), which libcurl does not record when the handshake stalls.
  Clock::time_point started{};
  std::optional<Clock::time_point> tlsStarted;
  // The certificate the handshake was shown, whatever its verdict.
  TlsPeek peek;
  // libcurl's message for a failed transfer.
  std::array<char, CURL_ERROR_SIZE> errorText{};
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t n = size * count;
  const util::HeadLine line = hop->head.Take(std::string_view(data, n));
  if (line.kind == util::HeadLine::Kind::Status) {
    hop->location = false;
  } else if (line.kind == util::HeadLine::Kind::Field && !hop->head.Complete() && line.name.size() == 8 &&
             ::strncasecmp(line.name.data(), "location", 8) == 0) {
    // Fields after the head are trailers.
    hop->location = !line.value.empty();
  }
  return n;
}

// libcurl makes a connection's TLS context once its TCP connection is up.
CURLcode onTlsContext(CURL*, void* context, void* user) {
  auto* hop = static_cast<Hop*>(user);
  hop->tlsStarted = Clock::now();
  WatchTlsContext(context, hop->peek);
  return CURLE_OK;
}

// The body is read to its end and dropped, so memory stays flat whatever its size.
std::size_t onBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Every socket of a probe: never one to a link-local address (nor, after a
// redirect, to a local one the listed URL does not use), whatever gave
// libcurl the address (a last guard behind the resolver's filter), never
// inherited by the scripts the daemon starts, and a failing socket() noted,
// since libcurl reports it only as a failure to connect.
curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* hop = static_cast<Hop*>(user);
  if (const auto a = FromSockaddr(&address->addr)) {
    if (IsLinkLocal(*a)) return CURL_SOCKET_BAD;
    if (hop->origin != nullptr && !LocalAddressAllowed(*hop->origin, *a)) return CURL_SOCKET_BAD;
  }
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) hop->socketErrno = errno;
  return fd;
}

common::Result timedOut(common::Result r) {
  r.Status = "408 Request Timeout Error";
  r.StatusCode = 408;
  r.HasError = true;
  return r;
}

common::Result unreachable(common::Result r) {
  r.Status = "523 Origin Is Unreachable";
  r.StatusCode = 523;
  r.HasError = true;
  return r;
}

// Parses `target` strictly: an absolute http or https URL (no guessed scheme, so
// "example.com" and " http://..." are refused); the path is sent as given.
// Nothing when it is refused, with `cause` telling why.
util::CurlUrl parseTarget(const std::string& target, common::Cause& cause) {
  cause = common::Cause::InvalidUrl;
  util::CurlUrl url(curl_url());
  if (!url) return nullptr;
  const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, target.c_str(),
                                    CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE | CURLU_URLENCODE);
  if (rc != CURLUE_OK) {
    // A URL without "scheme://" names no scheme at all ("host:port/path").
    const bool noScheme = target.find("://") == std::string::npos;
    if (!target.empty() && (noScheme || rc == CURLUE_BAD_SCHEME || rc == CURLUE_UNSUPPORTED_SCHEME)) {
      cause = common::Cause::SchemeRefused;
    }
    return nullptr;
  }
  const auto scheme = util::UrlPart(url.get(), CURLUPART_SCHEME);
  if (!scheme) return nullptr;
  if (*scheme != "http" && *scheme != "https") {
    cause = common::Cause::SchemeRefused;
    return nullptr;
  }
  cause = common::Cause::None;
  return url;
}

long timeoutMillis(nanoseconds left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<long>(std::clamp<long long>(ms, 1, LONG_MAX));
}

// `refused`: an option refused as an older libcurl would (a test's).
template <typename T>
util::Expected<void> setOption(CURL* easy, std::optional<CURLoption> refused, CURLoption option, T value) {
  CURLcode rc = option == refused ? CURLE_UNKNOWN_OPTION : curl_easy_setopt(easy, option, value);
  if (rc == CURLE_OK) return {};
  const curl_easyoption* known = curl_easy_option_by_id(option);
  return util::Unexpected(
      util::Error::New(fmt::format("HTTP client refused option {}: {}",
                                   known != nullptr ? known->name : std::to_string(option), curl_easy_strerror(rc))));
}

// libcurl must never look a name up on its own for a hop we resolved: a
// missing entry fails the transfer instead of blocking on the system resolver.
int refuseResolving(void*, void*, void*) { return 1; }

// The calling thread's easy handle, reset to no options: a worker keeps one
// from probe to probe, where a new one for each probe (several KiB, freed
// by the worker after the transport's thread grew it) had the workers
// queueing for malloc's arenas. Null when none can be made.
CURL* threadHandle() {
  thread_local util::CurlEasy handle;
  if (handle) {
    curl_easy_reset(handle.get());
  } else {
    handle.reset(curl_easy_init());
  }
  return handle.get();
}

// The thread's handle outlives the probe, the transport's share may not (a
// test's own transport, or the process's at exit): the handle leaves the
// share when its hop ends, so no clean-up at thread exit reaches a share
// that is gone.
class ShareRelease {
 public:
  explicit ShareRelease(CURL* easy) : easy_(easy) {}
  ShareRelease(const ShareRelease&) = delete;
  ShareRelease& operator=(const ShareRelease&) = delete;
  ~ShareRelease() { (void)curl_easy_setopt(easy_, CURLOPT_SHARE, nullptr); }

 private:
  CURL* easy_;
};

// How the hop reaches the site: the proxy it goes through, or the addresses
// libcurl connects to ("host:port:addr,addr" entries).
struct Route {
  std::optional<std::string> proxy;
  util::CurlSlist resolve;
};

util::Expected<void> setUp(const ProberParts& parts, CURL* easy, Hop& hop, const Route& route, nanoseconds left,
                           bool bounded) {
  const auto set = [easy, &parts](CURLoption option, auto value) {
    return setOption(easy, parts.refusedOption, option, value);
  };
  // The certificate of each new TLS connection is read back (hopCertificate).
  if (hop.https) {
    RVX_TRY(set(CURLOPT_CERTINFO, 1L));
    RVX_TRY(set(CURLOPT_SSL_CTX_FUNCTION, onTlsContext));
    RVX_TRY(set(CURLOPT_SSL_CTX_DATA, &hop));
  }
  if constexpr (vars::kRootPrefix[0] != '\0') {
    if (hop.https && ::access(vars::TestCaPath.c_str(), R_OK) == 0) {
      RVX_TRY(set(CURLOPT_CAINFO, vars::TestCaPath.c_str()));
    }
  }
  RVX_TRY(set(CURLOPT_CURLU, hop.url.get()));
  RVX_TRY(set(CURLOPT_PROTOCOLS_STR, "http,https"));
  RVX_TRY(set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  RVX_TRY(set(CURLOPT_NOSIGNAL, 1L));
  // A clean-up never waits for a name look-up of libcurl's own (a proxy's name).
  RVX_TRY(set(CURLOPT_QUICK_EXIT, 1L));
  RVX_TRY(set(CURLOPT_USERAGENT, kUserAgent.c_str()));
  RVX_TRY(set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  RVX_TRY(set(CURLOPT_HEADERFUNCTION, onHeader));
  RVX_TRY(set(CURLOPT_HEADERDATA, &hop));
  RVX_TRY(set(CURLOPT_WRITEFUNCTION, onBody));
  RVX_TRY(set(CURLOPT_OPENSOCKETFUNCTION, openSocket));
  RVX_TRY(set(CURLOPT_OPENSOCKETDATA, &hop));
  RVX_TRY(set(CURLOPT_ERRORBUFFER, hop.errorText.data()));
  // The proxy decided here is the one used: libcurl does not read the environment again.
  RVX_TRY(set(CURLOPT_PROXY, route.proxy ? route.proxy->c_str() : ""));
  RVX_TRY(set(CURLOPT_NOPROXY, ""));
  if (route.resolve) {
    RVX_TRY(set(CURLOPT_RESOLVE, route.resolve.get()));
    RVX_TRY(set(CURLOPT_RESOLVER_START_FUNCTION, refuseResolving));
  }
  if (CURLSH* share = parts.transport.Share(); share != nullptr) {
    RVX_TRY(set(CURLOPT_SHARE, share));
  }
  if (bounded) RVX_TRY(set(CURLOPT_TIMEOUT_MS, timeoutMillis(left)));
  return {};
}

util::Expected<void> append(util::CurlSlist& list, const std::string& entry) {
  curl_slist* next = curl_slist_append(list.get(), entry.c_str());
  if (next == nullptr) return util::Unexpected(util::Error::New("HTTP client set-up failed: out of memory"));
  (void)list.release();
  list.reset(next);
  return {};
}

// A probe that got no response, recorded with the code its cause gives.
common::Result failedBeforeHead(common::Result r, common::Cause cause) {
  return CodeBeforeHead(cause) == 408 ? timedOut(std::move(r)) : unreachable(std::move(r));
}

// The route of a hop to `url`: through the environment's proxy, or straight
// to the addresses its host resolves to. The first hop fills in `origin`; a
// redirect hop must be allowed from it. Nothing when the probe ends here,
// with `r` set to its outcome.
util::Expected<std::optional<Route>> route(const ProberParts& parts, CURLU* url, nanoseconds left, bool redirected,
                                           ListedOrigin& origin, common::ProbeDetail& detail, common::Result& r) {
  const auto scheme = util::UrlPart(url, CURLUPART_SCHEME, 0);
  // Punycode: the form libcurl itself looks up and keys its entries by.
  const auto host = util::UrlPart(url, CURLUPART_HOST, CURLU_PUNYCODE);
  const auto port = util::UrlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port || host->empty()) {
    r = unreachable(std::move(r));
    detail.cause = common::Cause::InvalidUrl;
    return std::nullopt;
  }
  Route route;
  const auto literal = ParseAddress(*host);
  if (literal && IsLinkLocal(*literal)) {
    r = unreachable(std::move(r));
    detail.cause = common::Cause::LinkLocalRefused;
    return std::nullopt;
  }
  // Allowed or refused once the hop's addresses are known.
  const auto admitted = [&](std::span<const Address> addresses) {
    if (!redirected) {
      origin.host = CanonicalName(*host);
      origin.addresses.assign(addresses.begin(), addresses.end());
      return true;
    }
    if (RedirectAllowed(origin, *host, *port, addresses)) return true;
    r = unreachable(std::move(r));
    detail.cause = common::Cause::RedirectRefused;
    return false;
  };
  route.proxy = ProxyFor(*scheme, *host);
  if (literal) return admitted(std::span(&*literal, 1)) ? std::optional(std::move(route)) : std::nullopt;
  if (route.proxy) return admitted({}) ? std::optional(std::move(route)) : std::nullopt;

  RVX_TRY_ASSIGN(const Lookup lookup, ResolveHost(parts.transport, parts.hosts, *host, left));
  detail.phases.dns += std::chrono::duration_cast<std::chrono::microseconds>(lookup.took);
  if (lookup.status != LookupStatus::Found) {
    detail.cause = causeOfLookup(lookup.status);
    r = failedBeforeHead(std::move(r), detail.cause);
    return std::nullopt;
  }
  if (!admitted(lookup.addresses)) return std::nullopt;
  std::string addresses;
  for (const Address& a : lookup.addresses) {
    if (!addresses.empty()) addresses += ',';
    addresses += ResolveEntryText(a);
  }
  // Both spellings of a name with a trailing dot, whichever libcurl keys by.
  std::string name = *host;
  RVX_TRY(append(route.resolve, fmt::format("{}:{}:{}", name, *port, addresses)));
  if (name.ends_with('.')) {
    name.pop_back();
    RVX_TRY(append(route.resolve, fmt::format("{}:{}:{}", name, *port, addresses)));
  }
  return route;
}

}  // namespace

util::Expected<Probe> makeRequest(const ProberParts& parts, const std::string& url, nanoseconds timeout) {
  Probe probe;
  common::Result& r = probe.result;
  common::ProbeDetail& detail = probe.detail;
  r.URL = url;
  r.Done = true;
  const auto start = Clock::now();
  const bool bounded = timeout > nanoseconds::zero();
  const auto left = [&] { return timeout - (Clock::now() - start); };
  const auto finish = [&](Clock::time_point end) {
    detail.phases.total = std::chrono::duration_cast<std::chrono::microseconds>(end - start);
    detail.finishedAt = parts.clock.Now();
    return std::move(probe);
  };
  const auto failed = [&](common::Result outcome, common::Cause cause) {
    r = std::move(outcome);
    detail.cause = cause;
    return finish(Clock::now());
  };

  std::string target = url;
  ListedOrigin origin;
  for (int redirects = 0;;) {
    // Measured as time left rather than a deadline, so no time-out can overflow the clock.
    if (bounded && left() <= nanoseconds::zero()) return failed(timedOut(std::move(r)), common::Cause::ResponseTimeout);

    Hop hop;
    detail.redirects = redirects;
    detail.finalUrl = target;
    common::Cause refused = common::Cause::None;
    hop.url = parseTarget(target, refused);
    if (!hop.url) return failed(unreachable(std::move(r)), refused);
    hop.https = util::UrlPart(hop.url.get(), CURLUPART_SCHEME, 0) == "https";
    RVX_TRY_ASSIGN(auto hopRoute, route(parts, hop.url.get(), bounded ? left() : nanoseconds::max(), redirects > 0,
                                        origin, detail, r));
    if (!hopRoute) return finish(Clock::now());
    if (redirects > 0 && !hopRoute->proxy) hop.origin = &origin;
    // The time ran out while the name was looked up.
    if (bounded && left() <= nanoseconds::zero()) return failed(timedOut(std::move(r)), common::Cause::DnsTimeout);

    CURL* const easy = threadHandle();
    if (easy == nullptr) return util::Unexpected(util::Error::New("HTTP client not set up: curl_easy_init failed"));
    const ShareRelease release(easy);
    RVX_TRY(setUp(parts, easy, hop, *hopRoute, left(), bounded));

    hop.started = Clock::now();
    RVX_TRY_ASSIGN(const CURLcode rc, parts.transport.Perform(easy));
    const auto end = Clock::now();
    const common::PhaseTimes before = detail.phases;
    addHopPhases(easy, detail.phases);
    // libcurl counts no connect time when the handshake after it failed; the
    // handshake's start is when the connection was made.
    if (detail.phases.connect == before.connect && hop.peek.handshakeStart && *hop.peek.handshakeStart > hop.started) {
      detail.phases.connect +=
          std::chrono::duration_cast<std::chrono::microseconds>(*hop.peek.handshakeStart - hop.started);
    }
    if (!detail.certificate && hop.https) {
      detail.certificate = hop.peek.certificate ? std::move(hop.peek.certificate) : hopCertificate(easy);
    }
    if (!hop.head.Complete()) {
      RVX_TRY_ASSIGN(common::Cause cause,
                     CauseBeforeHead(ReadEndBeforeHead(easy, rc, hop.socketErrno, hop.errorText.data())));
      if (cause == common::Cause::ConnectTimeout && hop.tlsStarted) {
        // Connected, and the handshake never ended: libcurl counts neither phase.
        cause = common::Cause::TlsTimeout;
        using std::chrono::microseconds;
        if (detail.phases.connect == before.connect) {
          detail.phases.connect += std::chrono::duration_cast<microseconds>(*hop.tlsStarted - hop.started);
        }
        if (detail.phases.tls == before.tls) {
          detail.phases.tls += std::chrono::duration_cast<microseconds>(end - *hop.tlsStarted);
        }
      }
      return failed(failedBeforeHead(std::move(r), cause), cause);
    }

    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (isFollowed(code) && hop.location) {
      // A redirect's own body does not count: a failure reading it shows in
      // the next hop (no time left gives 408).
      char* next = nullptr;
      curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next);
      if (next == nullptr) return failed(unreachable(std::move(r)), common::Cause::InvalidUrl);
      if (++redirects > kMaxRedirects) return failed(unreachable(std::move(r)), common::Cause::TooManyRedirects);
      target = next;
      continue;
    }

    long version = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    r.Status = util::StatusText(version, hop.head.StatusLine(), code);
    r.StatusCode = code;
    detail.responded = true;
    if (rc != CURLE_OK) {
      r.HasError = true;
      detail.cause = rc == CURLE_OPERATION_TIMEDOUT ? common::Cause::BodyTimeout : common::Cause::BodyCutOff;
      return finish(end);
    }
    r.Duration = std::chrono::duration_cast<nanoseconds>(end - start).count();
    r.HasError = code != 200;
    detail.cause = r.HasError ? common::Cause::HttpStatus : common::Cause::None;
    return finish(end);
  }
}

}  // namespace probe
