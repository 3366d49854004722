/*
 * Builds the error for a refused option, sets the options every handle shares, and grows header
 * lists.
 */
#include "util/curloption.hpp"

#include <curl/options.h>

#include <string>

namespace util {

Error RefusedOption(CURLoption option, CURLcode rc) {
  // An id missing from libcurl's option table is shown by its number.
  const curl_easyoption* known = curl_easy_option_by_id(option);
  return Error::New("HTTP client refused option " +
                    (known != nullptr ? std::string(known->name) : std::to_string(option)) + ": " +
                    curl_easy_strerror(rc));
}

Expected<void> SetCommonOptions(CURL* easy) {
  RVX_TRY(SetOption(easy, CURLOPT_NOSIGNAL, 1L));
  RVX_TRY(SetOption(easy, CURLOPT_QUICK_EXIT, 1L));
  return {};
}

Expected<void> Append(CurlSlist& list, const std::string& entry) {
  curl_slist* next = curl_slist_append(list.get(), entry.c_str());
  if (next == nullptr) return Unexpected(Error::New("out of memory"));
  (void)list.release();
  list.reset(next);
  return {};
}

}  // namespace util
