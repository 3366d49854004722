/*
 * Runs one probe as a redirect loop driven by hand. Each hop parses its target strictly, sets up a
 * new easy handle with the header and body callbacks, and runs it through the shared Transport's
 * Perform. The header callback leaves in a Hop the last status line, whether a final head arrived,
 * and whether it carried a non-empty Location. From these and libcurl's result, makeRequest
 * follows the redirect, gives 408 or 523, or builds the Result with statusText. The time left is
 * measured again at each hop from one start time.
 */
#include "rvx/requests.hpp"

#include "rvx/transport.hpp"
#include "util/curl.hpp"
#include "vars/buildconfig.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <strings.h>

namespace rvx {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// A chain longer than this fails, so a redirect loop cannot hold a worker.
constexpr int kMaxRedirects = 9;
const std::string kUserAgent = std::string("rvxkit/") + vars::kVersion;

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Gives an empty phrase for any code not listed; statusText then uses the bare number.
std::string_view reasonPhrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// Only these codes are followed, and only with a Location, so 300 and 304 are final.
bool isFollowed(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// What the header callback learns about the responses of one transfer. A new
// status line starts over, so after the transfer it describes the last one.
struct Hop {
  std::string statusLine;
  bool informational = false;
  // The head of a final (not 1xx) response arrived whole.
  bool headDone = false;
  bool location = false;
  CurlUrl url;
};

std::string_view trimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  // A status line starts a new response head. It counts as informational when the text after its
  // first space begins with '1', as in "HTTP/1.1 100 Continue".
  if (line.starts_with("HTTP/")) {
    hop->statusLine.assign(trimLineEnd(line));
    const std::size_t space = line.find(' ');
    hop->informational = space != std::string_view::npos && line.substr(space + 1).starts_with('1');
    hop->headDone = false;
    hop->location = false;
  } else if (trimLineEnd(line).empty()) {
    if (!hop->informational) hop->headDone = true;
  } else if (!hop->headDone && n > 9 && ::strncasecmp(data, "location:", 9) == 0) {
    const std::string_view value = trimLineEnd(line.substr(9));
    hop->location = value.find_first_not_of(" \t") != std::string_view::npos;
  }
  // Giving back n tells libcurl every byte was taken; any other count would abort the transfer.
  return n;
}

// The body is read to its end and dropped, so memory stays flat whatever its size.
std::size_t onBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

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
CurlUrl parseTarget(const std::string& target) {
  CurlUrl url(curl_url());
  if (!url) return nullptr;
  // NON_SUPPORT_SCHEME lets any scheme parse so the check below decides, and with no default
  // scheme a bare host fails. PATH_AS_IS keeps dot segments; ALLOW_SPACE and URLENCODE accept
  // spaces and encode them.
  if (curl_url_set(url.get(), CURLUPART_URL, target.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE | CURLU_URLENCODE) != CURLUE_OK) {
    return nullptr;
  }
  char* scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return nullptr;
  const std::string_view s(scheme);
  const bool web = s == "http" || s == "https";
  // The scheme string is freed before the result is returned, whether or not it is http or https.
  curl_free(scheme);
  return web ? std::move(url) : nullptr;
}

long timeoutMillis(nanoseconds left) {
  // Rounds up and clamps to at least 1, since libcurl reads 0 as no time-out. For example,
  // 1,500,001 ns left gives 2 ms.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<long>(std::clamp<long long>(ms, 1, LONG_MAX));
}

// The easy handle keeps pointers to hop and to hop.url, so hop must outlive the Perform call. The
// first option that fails makes the whole setup fail, and the caller answers 523.
bool setUp(CURL* easy, Hop& hop, nanoseconds left, bool bounded) {
  bool ok = curl_easy_setopt(easy, CURLOPT_CURLU, hop.url.get()) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
  // The transfer runs on the transport's thread, where libcurl must not use signals.
  ok = ok && curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody) == CURLE_OK;
  if (CURLSH* share = Transport::Shared().Share(); share != nullptr) {
    ok = ok && curl_easy_setopt(easy, CURLOPT_SHARE, share) == CURLE_OK;
  }
  // With no bound, no transfer time-out is set at all.
  if (bounded) ok = ok && curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMillis(left)) == CURLE_OK;
  return ok;
}

}  // namespace

std::string statusText(long httpVersion, std::string_view statusLine, long code) {
  // These protocols carry no reason phrase, so one comes from the table.
  if (httpVersion == CURL_HTTP_VERSION_2_0 || httpVersion == CURL_HTTP_VERSION_3) {
    const std::string_view phrase = reasonPhrase(code);
    return phrase.empty() ? fmt::format("{}", code) : fmt::format("{} {}", code, phrase);
  }
  // For example, "HTTP/1.1 404 Not Found\r\n" gives "404 Not Found". A line with no space, or
  // nothing after it, gives the bare code.
  std::string_view rest = trimLineEnd(statusLine);
  const std::size_t space = rest.find(' ');
  rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  // If only spaces are left, find_first_not_of gives npos; min clamps it so rest ends up empty.
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  return rest.empty() ? fmt::format("{}", code) : std::string(rest);
}

common::Result makeRequest(const std::string& url, nanoseconds timeout) {
  common::Result r;
  r.URL = url;
  r.Done = true;
  // One start time for all hops, so redirects share the same time budget.
  const auto start = Clock::now();
  const bool bounded = timeout > nanoseconds::zero();

  std::string target = url;
  for (int redirects = 0;;) {
    // Measured as time left rather than a deadline, so no time-out can overflow the clock.
    const nanoseconds left = timeout - (Clock::now() - start);
    if (bounded && left <= nanoseconds::zero()) return timedOut(std::move(r));

    Hop hop;
    hop.url = parseTarget(target);
    // An unparsable first URL or redirect target, or a scheme other than http or https, gives 523.
    if (!hop.url) return unreachable(std::move(r));
    util::CurlEasy easy(curl_easy_init());
    if (!easy || !setUp(easy.get(), hop, left, bounded)) return unreachable(std::move(r));

    // Blocks until the transfer ends; the callbacks fill hop on the transport's thread.
    const CURLcode rc = Transport::Shared().Perform(easy.get());
    const auto end = Clock::now();
    // No final head: libcurl's time-out gives 408, and any other failure gives 523.
    if (!hop.headDone) return rc == CURLE_OPERATION_TIMEDOUT ? timedOut(std::move(r)) : unreachable(std::move(r));

    long code = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
    // A redirect code without a non-empty Location is kept as the final answer.
    if (isFollowed(code) && hop.location) {
      // A redirect's own body does not count: a failure reading it shows in
      // the next hop (no time left gives 408).
      char* next = nullptr;
      curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &next);
      // redirects counts the hops followed: the ninth is followed, and the tenth makes ++redirects
      // equal 10, which gives 523.
      if (next == nullptr || ++redirects > kMaxRedirects) return unreachable(std::move(r));
      // Copied, because next belongs to the easy handle that is destroyed at the end of this
      // iteration.
      target = next;
      continue;
    }

    long version = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_HTTP_VERSION, &version);
    r.Status = statusText(version, hop.statusLine, code);
    r.StatusCode = code;
    // The head arrived but the body failed, so the code and text are kept and no Duration is set.
    if (rc != CURLE_OK) {
      r.HasError = true;
      return r;
    }
    // Covers every hop, from the first start until this body was read.
    r.Duration = std::chrono::duration_cast<nanoseconds>(end - start).count();
    // Any code other than 200 is an error, for example 204.
    r.HasError = code != 200;
    return r;
  }
}

}  // namespace rvx
