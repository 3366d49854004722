// Mail through the SMTP server the alerts file names (the host's own by
// default), with libcurl's SMTP.

#include "alerts/curlsend.hpp"
#include "alerts/senders.hpp"
#include "util/curloption.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace alerts {

namespace {

// The whole message and how much of it libcurl has already taken.
struct Upload {
  std::string text;
  std::size_t sent = 0;
};

std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* data) {
  auto* upload = static_cast<Upload*>(data);
  // Bounded by libcurl's buffer; returns 0 once all is sent, which libcurl takes as the end of the
  // upload.
  const std::size_t n = std::min(size * count, upload->text.size() - upload->sent);
  upload->text.copy(buffer, n, upload->sent);
  upload->sent += n;
  return n;
}

// Local time with a numeric offset, the form a mail's Date header uses.
std::string rfc5322Date() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S %z", &tm);
  return std::string(buffer, n);
}

class Mail final : public Destination {
 public:
  Mail(std::vector<std::string> to, std::string server) : to_(std::move(to)), server_(std::move(server)) {}

  std::string_view Name() const override { return "mail"; }
  std::string Describe() const override { return fmt::format("mail to {} via {}", fmt::join(to_, ", "), server_); }

  util::Expected<std::string> Send(const std::vector<Alert>& alerts, std::chrono::milliseconds timeout,
                                   std::stop_token stop) override {
    // Zeroed, so exchangeError sees it empty when libcurl wrote no message.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    RVX_TRY_ASSIGN(util::CurlEasy curl, newExchange(server_, "smtp,smtps", timeout, stop, errorBuffer));
    // The sender is rvx@ the first alert's host, rvx@localhost when that is empty.
    const std::string host = alerts.front().host.empty() ? "localhost" : alerts.front().host;
    const std::string from = "rvx@" + host;
    util::CurlSlist rcpt;
    for (const std::string& address : to_) RVX_TRY(util::Append(rcpt, "<" + address + ">"));
    Upload upload;
    upload.text = fmt::format(
        "Date: {}\r\nFrom: rvx <{}>\r\nTo: {}\r\nSubject: {}\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n{}",
        rfc5322Date(), from, fmt::join(to_, ", "), Subject(alerts), MailText(alerts));
    CURL* h = curl.get();
    const std::string fromArg = "<" + from + ">";
    RVX_TRY(util::SetOption(h, CURLOPT_MAIL_FROM, fromArg.c_str()));
    RVX_TRY(util::SetOption(h, CURLOPT_MAIL_RCPT, rcpt.get()));
    RVX_TRY(util::SetOption(h, CURLOPT_UPLOAD, 1L));
    RVX_TRY(util::SetOption(h, CURLOPT_READFUNCTION, onRead));
    // libcurl keeps this pointer, so upload must live until curl_easy_perform returns.
    RVX_TRY(util::SetOption(h, CURLOPT_READDATA, &upload));
    RVX_TRY(util::SetOption(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.text.size())));
    const CURLcode rc = curl_easy_perform(h);
    long code = 0;
    // Read even after a failure; it stays 0 when no server reply came.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (rc != CURLE_OK) {
      util::Error err = exchangeError(rc, errorBuffer, stop);
      // When the server did answer, the error carries its last reply code as "SMTP <code>".
      if (code != 0) return util::Unexpected(util::Error::Wrap(std::move(err), fmt::format("SMTP {}", code)));
      return util::Unexpected(std::move(err));
    }
    return fmt::format("SMTP {}", code);
  }

 private:
  std::vector<std::string> to_;
  std::string server_;
};

}  // namespace

std::unique_ptr<Destination> makeMail(const Settings& settings) {
  return std::make_unique<Mail>(settings.MailTo, settings.Smtp);
}

}  // namespace alerts
