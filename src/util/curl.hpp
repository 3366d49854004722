#pragma once

// Owned libcurl handles and the process-wide library set-up.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace util {

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct CurlShareDeleter {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlShare = std::unique_ptr<CURLSH, CurlShareDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// The part `part` of `url` as libcurl gives it with `flags`, or nothing when
// the URL has no such part.
std::optional<std::string> UrlPart(CURLU* url, CURLUPart part, unsigned flags = 0);

// Runs curl_global_init once per process; safe to call from any thread.
void CurlGlobalInit();

}  // namespace util
