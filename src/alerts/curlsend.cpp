/*
 * Builds one libcurl easy handle for a bounded exchange and turns its failure into an error.
 * newExchange stores the address of the caller's stop token as progress data, so onProgress can
 * abort the transfer when a stop is requested. exchangeError tells that abort apart from a
 * time-out and from other failures.
 */
#include "alerts/curlsend.hpp"

#include "util/curloption.hpp"

namespace alerts {

namespace {

int onProgress(void* data, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/, curl_off_t /*ulnow*/) {
  // A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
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
  RVX_TRY(util::SetCommonOptions(h));
  RVX_TRY(util::SetOption(h, CURLOPT_URL, url.c_str()));
  RVX_TRY(util::SetOption(h, CURLOPT_PROTOCOLS_STR, protocols));
  RVX_TRY(util::SetOption(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())));
  // libcurl calls the progress callback only when this is 0.
  RVX_TRY(util::SetOption(h, CURLOPT_NOPROGRESS, 0L));
  RVX_TRY(util::SetOption(h, CURLOPT_XFERINFOFUNCTION, onProgress));
  RVX_TRY(util::SetOption(h, CURLOPT_XFERINFODATA, &stop));
  RVX_TRY(util::SetOption(h, CURLOPT_ERRORBUFFER, errorBuffer));
  return curl;
}

util::Error exchangeError(CURLcode rc, const char* errorBuffer, const std::stop_token& stop) {
  // An abort by the callback counts as "stopped" only when the token was in fact stopped.
  if (rc == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) return util::Error::New("stopped");
  // libcurl's detailed text when it filled the buffer, else the generic text for the code.
  const std::string text = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);
  // A time-out gets Kind::Timeout; every other failure is Generic.
  return util::Error::New(text, rc == CURLE_OPERATION_TIMEDOUT ? util::Kind::Timeout : util::Kind::Generic);
}

}  // namespace alerts
