// The webhook: one JSON POST per message, answered by any 2xx status.

#include "alerts/curlsend.hpp"
#include "alerts/senders.hpp"

#include <fmt/format.h>

namespace alerts {

namespace {

// The answer's body is not wanted; a hostile or broken receiver must not
// fill memory with it.
std::size_t discard(char* /*data*/, std::size_t size, std::size_t count, void* /*user*/) { return size * count; }

class Webhook final : public Destination {
 public:
  explicit Webhook(std::string url) : url_(std::move(url)) {}

  std::string_view Name() const override { return "webhook"; }
  std::string Describe() const override { return "webhook " + url_; }

  util::Expected<std::string> Send(const std::vector<Alert>& alerts, std::chrono::milliseconds timeout,
                                   std::stop_token stop) override {
    char errorBuffer[CURL_ERROR_SIZE] = {};
    RVX_TRY_ASSIGN(util::CurlEasy curl, newExchange(url_, "http,https", timeout, stop, errorBuffer));
    util::CurlSlist headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    if (!headers || curl_slist_append(headers.get(), "Expect:") == nullptr) {
      return util::Unexpected(util::Error::New("out of memory"));
    }
    const std::string body = WebhookBody(alerts);
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, "rvx-alerts");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) return util::Unexpected(exchangeError(rc, errorBuffer, stop));
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200 || code > 299) return util::Unexpected(util::Error::New(fmt::format("HTTP {}", code)));
    return fmt::format("HTTP {}", code);
  }

 private:
  std::string url_;
};

}  // namespace

std::unique_ptr<Destination> makeWebhook(const Settings& settings) {
  return std::make_unique<Webhook>(settings.Webhook);
}

}  // namespace alerts
