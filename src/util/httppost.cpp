/*
 * Runs one POST on a libcurl easy handle driven through a multi handle, so that a stop_token can
 * wake the wait. setUp wires onHeader to an Exchange, which feeds each line to a ResponseHead and
 * collects the fields, while discard swallows the body. Post loops over perform, info_read and
 * poll until one of three things happens: the transfer's done message, a stop request, or no
 * handle left running. It then turns the head and libcurl's result into a PostAnswer or an error.
 */
#include "util/httppost.hpp"

#include "util/curl.hpp"
#include "util/curloption.hpp"
#include "util/httphead.hpp"

#include <strings.h>

#include <algorithm>

namespace util {

namespace {

struct Exchange {
  ResponseHead head;
  std::vector<std::pair<std::string, std::string>> fields;
  bool headOnly = false;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const HeadLine line = exchange->head.Take(std::string_view(data, size * count));
  switch (line.kind) {
    // A new status line starts a new head, so fields of a 1xx or redirect answer are dropped and
    // only the last answer's remain.
    case HeadLine::Kind::Status: exchange->fields.clear(); break;
    case HeadLine::Kind::Field: exchange->fields.emplace_back(line.name, line.value); break;
    // Returning less than was handed in ends the transfer.
    case HeadLine::Kind::End:
      // With headOnly the transfer is cut once a final head is whole. libcurl then reports a write
      // error, which Post ignores in that case.
      if (exchange->headOnly && exchange->head.Complete()) return 0;
      break;
    case HeadLine::Kind::Other: break;
  }
  return size * count;
}

// The answer's body is not wanted; a hostile or broken peer must not fill
// memory with it, and without a write function libcurl would print it.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

Expected<void> setUp(CURL* h, const PostRequest& request, const CurlSlist& headers, Exchange& exchange,
                     char* errorBuffer) {
  RVX_TRY(SetCommonOptions(h));
  RVX_TRY(SetOption(h, CURLOPT_URL, request.url.c_str()));
  if (!request.protocols.empty()) RVX_TRY(SetOption(h, CURLOPT_PROTOCOLS_STR, request.protocols.c_str()));
  RVX_TRY(SetOption(h, CURLOPT_POST, 1L));
  // libcurl keeps this pointer without copying the bytes, which is why the body must outlive Post.
  // The explicit size also allows a body of zero bytes.
  RVX_TRY(SetOption(h, CURLOPT_POSTFIELDS, request.body.data()));
  RVX_TRY(SetOption(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
  RVX_TRY(SetOption(h, CURLOPT_HTTPHEADER, headers.get()));
  if (!request.userAgent.empty()) RVX_TRY(SetOption(h, CURLOPT_USERAGENT, request.userAgent.c_str()));
  RVX_TRY(SetOption(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count())));
  if (request.connectTimeout) {
    RVX_TRY(SetOption(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout->count())));
  }
  // A proxy's answer to CONNECT is no answer of the peer's.
  RVX_TRY(SetOption(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  RVX_TRY(SetOption(h, CURLOPT_HEADERFUNCTION, onHeader));
  RVX_TRY(SetOption(h, CURLOPT_HEADERDATA, &exchange));
  RVX_TRY(SetOption(h, CURLOPT_WRITEFUNCTION, discard));
  RVX_TRY(SetOption(h, CURLOPT_ERRORBUFFER, errorBuffer));
  // Only the named authorities: a fleet's own, not the system's as well.
  if (!request.caFile.empty()) {
    RVX_TRY(SetOption(h, CURLOPT_CAINFO, request.caFile.c_str()));
    // Clearing CAPATH keeps libcurl from also consulting a certificate directory besides caFile.
    RVX_TRY(SetOption(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr)));
  }
  if (!request.clientCertificate.empty()) {
    RVX_TRY(SetOption(h, CURLOPT_SSLCERT, request.clientCertificate.c_str()));
    RVX_TRY(SetOption(h, CURLOPT_SSLKEY, request.clientKey.c_str()));
  }
  return {};
}

}  // namespace

std::optional<std::string_view> PostAnswer::Field(std::string_view name) const {
  const auto found = std::find_if(fields.begin(), fields.end(), [name](const auto& field) {
    // Names must have the same length and match ignoring ASCII case. The first matching field in
    // arrival order wins.
    return field.first.size() == name.size() && strncasecmp(field.first.data(), name.data(), name.size()) == 0;
  });
  if (found == fields.end()) return std::nullopt;
  return found->second;
}

Expected<PostAnswer> Post(const PostRequest& request, const std::stop_token& stop) {
  CurlGlobalInit();
  CurlEasy easy(curl_easy_init());
  CurlMulti multi(curl_multi_init());
  if (!easy || !multi) return Unexpected(Error::New("cannot create an HTTP client"));
  CurlSlist headers;
  RVX_TRY(Append(headers, "Content-Type: " + request.contentType));
  for (const std::string& line : request.headers) RVX_TRY(Append(headers, line));
  // An empty Expect header keeps libcurl from sending Expect: 100-continue with the body.
  RVX_TRY(Append(headers, "Expect:"));

  Exchange exchange;
  exchange.headOnly = request.headOnly;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  RVX_TRY(setUp(h, request, headers, exchange, errorBuffer));

  // The multi interface lets a stop request cut a stalled exchange short
  // through curl_multi_wakeup instead of waiting for the time-out.
  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return Unexpected(Error::New("cannot start the HTTP client"));
  // If stop was already requested, the callback runs at once and the loop below never starts.
  std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
  CURLcode rc = CURLE_OK;
  bool done = false;
  while (!done && !stop.stop_requested()) {
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), h);
      return Unexpected(Error::New(curl_multi_strerror(mc)));
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        rc = msg->data.result;
        done = true;
      }
    }
    // No handle left running without its message would be a libcurl fault:
    // the answer is then what the head says.
    if (!done && running == 0) done = true;
    // Waits up to one second for socket activity. curl_multi_wakeup from the stop callback ends
    // the wait early, and the loop condition then checks stop again.
    if (!done) curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  curl_multi_remove_handle(multi.get(), h);
  // Reached only when a stop request ended the loop before the transfer finished.
  if (!done) return Unexpected(Error::New("stopped"));

  // For headOnly the result code is not consulted, since cutting the transfer short fails it.
  // Otherwise both a clean result and a whole final head are needed; any status code, 500
  // included, counts as an answer.
  const bool answered = request.headOnly ? exchange.head.Complete() : rc == CURLE_OK && exchange.head.Complete();
  if (!answered) {
    if (rc == CURLE_OK) return Unexpected(Error::New("no complete answer"));
    // The error buffer holds libcurl's detailed message when it wrote one; otherwise the generic
    // text for the code is used.
    return Unexpected(Error::New(errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc),
                                 rc == CURLE_OPERATION_TIMEDOUT ? Kind::Timeout : Kind::Generic));
  }
  long version = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
  PostAnswer answer;
  answer.code = exchange.head.Code();
  answer.status = StatusText(version, exchange.head.StatusLine(), answer.code);
  answer.fields = std::move(exchange.fields);
  return answer;
}

}  // namespace util
