/*
 * Runs libcurl's global set-up once per process and copies URL parts out of strings libcurl
 * allocated.
 */
#include "util/curl.hpp"

#include <mutex>

namespace util {

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

std::optional<std::string> UrlPart(CURLU* url, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
  // Copied before curl_free releases libcurl's buffer.
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace util
