// The webhook: one JSON POST per message, answered by any 2xx status.

#include "alerts/senders.hpp"
#include "util/httppost.hpp"

#include <fmt/format.h>

namespace alerts {

namespace {

class Webhook final : public Destination {
 public:
  explicit Webhook(std::string url) : url_(std::move(url)) {}

  std::string_view Name() const override { return "webhook"; }
  std::string Describe() const override { return "webhook " + url_; }

  util::Expected<std::string> Send(const std::vector<Alert>& alerts, std::chrono::milliseconds timeout,
                                   std::stop_token stop) override {
    // The whole batch goes in one body, so all the alerts share one request.
    const std::string body = WebhookBody(alerts);
    util::PostRequest request;
    request.url = url_;
    request.contentType = "application/json";
    request.body = body;
    request.userAgent = "rvx-alerts";
    request.protocols = "http,https";
    request.timeout = timeout;
    // stop and timeout are handed to Post, and an error from Post is returned as it is.
    RVX_TRY_ASSIGN(const util::PostAnswer answer, util::Post(request, stop));
    // Any status outside 200 to 299 becomes an error such as "HTTP 500". A 2xx gives the same
    // form, e.g. "HTTP 204", as the result.
    if (answer.code < 200 || answer.code > 299) {
      return util::Unexpected(util::Error::New(fmt::format("HTTP {}", answer.code)));
    }
    return fmt::format("HTTP {}", answer.code);
  }

 private:
  std::string url_;
};

}  // namespace

std::unique_ptr<Destination> makeWebhook(const Settings& settings) {
  return std::make_unique<Webhook>(settings.Webhook);
}

}  // namespace alerts
