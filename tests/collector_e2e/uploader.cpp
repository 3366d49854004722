/*
 * Builds upload bodies and sends them in parallel over one libcurl multi handle. UploadBody
 * splices a server id into a fixed JSON upload. PostAll keeps at most `concurrency` transfers
 * open: each easy handle carries its body's index in CURLOPT_PRIVATE, and each finished transfer
 * stores its status under that index and starts the next waiting body. The one header list is
 * shared by every handle and freed only after the loop, when no transfer is left.
 */
#include "collector_e2e/uploader.hpp"

#include <curl/curl.h>

#include <deque>
#include <memory>

namespace collectortest {
namespace {

// Claims every byte so the transfer goes on while the answer's body is neither kept nor written to
// standard output.
std::size_t discard(char* /*data*/, std::size_t size, std::size_t n, void* /*out*/) { return size * n; }

}  // namespace

std::string UploadBody(const std::string& id) {
  return R"({"server_id":")" + id +
         R"(","count_all":96,"count_successful":90,"count_failed":6,"count_undone":0,"average_time":2100,)"
         R"("duration_report":[{"url":"https://shop.test/","average_time":2100}],)"
         R"("error_report":[{"url":"https://down.test/","count_errors":6,"code":"500,404"}]})";
}

std::vector<long> PostAll(const std::string& url, const std::vector<std::string>& bodies, const PostOptions& options,
                          const std::function<void(std::size_t, long)>& onAnswer) {
  // Starts at 0 so a body whose transfer never gets an HTTP answer keeps 0 in the result.
  std::vector<long> statuses(bodies.size(), 0);
  CURLM* multi = curl_multi_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::size_t next = 0;
  std::size_t inFlight = 0;
  const auto add = [&](std::size_t i) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // libcurl does not copy POSTFIELDS, so each body must live until its transfer ends; the
    // caller's vector does for the whole call.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, bodies[i].data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodies[i].size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The index is stored as the pointer's value and cast back on completion, so no map from
    // handle to body is needed.
    curl_easy_setopt(h, CURLOPT_PRIVATE, reinterpret_cast<char*>(i));
    if (!options.sourceAddress.empty()) curl_easy_setopt(h, CURLOPT_INTERFACE, options.sourceAddress.c_str());
    if (!options.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.caFile.c_str());
    if (!options.clientCertificate.empty()) {
      curl_easy_setopt(h, CURLOPT_SSLCERT, options.clientCertificate.c_str());
      curl_easy_setopt(h, CURLOPT_SSLKEY, options.clientKey.c_str());
    }
    curl_multi_add_handle(multi, h);
    ++inFlight;
  };
  while (next < bodies.size() && static_cast<int>(next) < options.concurrency) add(next++);
  // With concurrency 3 and 10 bodies, bodies 0 to 2 start first and each completion starts the
  // next, so 3 stay open until only the last ones are left; with concurrency 0 or less nothing
  // starts, this loop never runs and every status stays 0.
  while (inFlight > 0) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* h = msg->easy_handle;
      char* priv = nullptr;
      curl_easy_getinfo(h, CURLINFO_PRIVATE, &priv);
      const auto i = reinterpret_cast<std::size_t>(priv);
      long status = 0;
      // Only a finished transfer has a response code; a timeout or refused connection leaves 0,
      // while 4xx and 5xx answers are recorded as they are.
      if (msg->data.result == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      statuses[i] = status;
      if (onAnswer) onAnswer(i, status);
      curl_multi_remove_handle(multi, h);
      curl_easy_cleanup(h);
      --inFlight;
      // The new handle is driven from the next curl_multi_perform.
      if (next < bodies.size()) add(next++);
    }
    // Waits up to 100 ms for socket activity instead of spinning; when nothing is running it skips
    // the wait so newly added handles are performed at once.
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  curl_slist_free_all(headers);
  curl_multi_cleanup(multi);
  return statuses;
}

}  // namespace collectortest
