#include "alerts/curlsend.hpp"

namespace alerts {

namespace {

int onProgress(void* data, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/, curl_off_t /*ulnow*/) {
  return static_cast<const std::stop_token*>(data)->stop_requested() ? 1 : 0;
}

}  // namespace

util::Expected<util::CurlEasy> newExchange(const std::string& url, const char* protocols,
                                           std::chrono::milliseconds timeout, const std::stop_token& stop,
                                           char* errorBuffer) {
  util::CurlGlobalInit();
  util::CurlEasy curl(curl_easy_init());
  if (!curl) return util::Unexpected(util::Error::New("cannot create a libcurl handle"));
  CURL* h = curl.get();
  bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  // The clean-up never waits for a name look-up still running in libcurl's resolver thread.
  ok = ok && curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer) == CURLE_OK;
  if (!ok) return util::Unexpected(util::Error::New("the loaded libcurl refused an option for " + url));
  return curl;
}

util::Error exchangeError(CURLcode rc, const char* errorBuffer, const std::stop_token& stop) {
  if (rc == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) return util::Error::New("stopped");
  const std::string text = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);
  return util::Error::New(text, rc == CURLE_OPERATION_TIMEDOUT ? util::Kind::Timeout : util::Kind::Generic);
}

}  // namespace alerts
