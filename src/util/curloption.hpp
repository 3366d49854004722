#pragma once

// libcurl handle options set with their result checked: a libcurl built
// without a feature refuses its option, and a handle set up half-way must not
// run.

#include "util/curl.hpp"
#include "util/error.hpp"

#include <curl/curl.h>

#include <string>

namespace util {

// The error for `option` refused with `rc`: "HTTP client refused option
// <name>: <libcurl's text>".
Error RefusedOption(CURLoption option, CURLcode rc);

// Sets `option` to `value` on `easy`; the RefusedOption error when libcurl
// refuses it.
template <typename T>
Expected<void> SetOption(CURL* easy, CURLoption option, T value) {
  const CURLcode rc = curl_easy_setopt(easy, option, value);
  if (rc != CURLE_OK) return Unexpected(RefusedOption(option, rc));
  return {};
}

// The options every handle of this project sets, whatever it sends: no
// signals (other threads read them), and a clean-up that never waits for a
// name look-up still running in libcurl's resolver thread.
Expected<void> SetCommonOptions(CURL* easy);

// Appends `entry` to `list`; "out of memory" when libcurl cannot grow it, the
// list then unchanged.
Expected<void> Append(CurlSlist& list, const std::string& entry);

}  // namespace util
