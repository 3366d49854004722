#include "clickhousereporter/reporter.hpp"

#include "util/curl.hpp"
#include "util/httpstatus.hpp"
#include "vars/buildconfig.hpp"
#include "vars/vars.hpp"

#include <fmt/format.h>

#include <charconv>
#include <string>
#include <string_view>

namespace clickhousereporter {

namespace {

// The answer's head as far as the upload needs it.
struct AnswerHead {
  std::string statusLine;  // the last status line seen, without its line break
  bool done = false;       // a final (non-1xx) head has been read completely
};

// Splits "HTTP/1.1 201 Created" into the protocol and the status text "201 Created".
std::pair<std::string_view, std::string_view> splitStatusLine(std::string_view line) {
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return {line, {}};
  std::string_view status = line.substr(blank + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  return {line.substr(0, blank), status};
}

long statusCode(std::string_view status) {
  long code = 0;
  std::from_chars(status.data(), status.data() + status.size(), code);
  return code;
}

// The status text as the server sent it; protocols without a reason phrase
// get the standard one, so the text always reads "code reason".
std::string statusText(std::string_view line, long code) {
  auto [protocol, status] = splitStatusLine(line);
  while (!status.empty() && status.back() == ' ') status.remove_suffix(1);
  if (protocol.starts_with("HTTP/1.")) return std::string(status);
  return util::StandardStatusText(code);
}

// Stops the transfer once the final head has arrived: the body is never read,
// so the time-out covers connecting, sending and the head alone.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* head = static_cast<AnswerHead*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    head->statusLine = std::string(line);
    return size * count;
  }
  if (line.empty() && !head->statusLine.empty()) {
    const long code = statusCode(splitStatusLine(head->statusLine).second);
    if (code >= 200) {
      head->done = true;
      return 0;
    }
  }
  return size * count;
}

size_t onBody(char*, size_t, size_t, void*) { return 0; }

struct PostAnswer {
  long code = 0;
  std::string status;
};

// Posts `body` as application/json to `url`; an error when no complete
// answer head came within `timeoutSeconds`.
util::Expected<PostAnswer> postJSON(const UploadTarget& target, const std::string& body, long timeoutSeconds) {
  const std::string& url = target.url;
  const auto failed = [&url](std::string cause, util::Kind kind = util::Kind::Generic) {
    return util::Unexpected(
        util::Error::Wrap(util::Error::New(std::move(cause), kind), fmt::format("Post request to {} failed", url)));
  };

  util::CurlGlobalInit();
  util::CurlEasy curl(curl_easy_init());
  if (!curl) return failed("cannot create an HTTP client");

  // "Expect:" only suppresses libcurl's own 100-continue handshake.
  util::CurlSlist headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  if (!headers || curl_slist_append(headers.get(), "Expect:") == nullptr) return failed("out of memory");

  AnswerHead head;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, timeoutSeconds);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The clean-up never waits for a name look-up still running in libcurl's resolver thread.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  // Only the named authorities: the fleet's own, not the system's as well.
  if (!target.caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, target.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (!target.clientCertificate.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLCERT, target.clientCertificate.c_str());
    curl_easy_setopt(h, CURLOPT_SSLKEY, target.clientKey.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  if (!head.done) {
    std::string cause = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);
    if (rc == CURLE_OK) cause = "no complete answer";
    return failed(std::move(cause), rc == CURLE_OPERATION_TIMEDOUT ? util::Kind::Timeout : util::Kind::Generic);
  }
  PostAnswer answer;
  answer.code = statusCode(splitStatusLine(head.statusLine).second);
  answer.status = statusText(head.statusLine, answer.code);
  return answer;
}

}  // namespace

util::Expected<void> SendReport(const ClickHouseReport& report) {
  RVX_TRY_ASSIGN(const UploadTarget target, ReadUploadTarget(vars::UploadSettingsPath));
  return SendReportTo(report, target, vars::kStatsTimeoutSeconds);
}

util::Expected<void> SendReportTo(const ClickHouseReport& report, const std::string& url, long timeoutSeconds) {
  return SendReportTo(report, UploadTarget{url, {}, {}, {}}, timeoutSeconds);
}

util::Expected<void> SendReportTo(const ClickHouseReport& report, const UploadTarget& target, long timeoutSeconds) {
  if (report.Report == nullptr) return util::Unexpected(util::Error::New("FullReport field must not be nil"));
  if (!report.Report->Errors) return util::Unexpected(util::Error::New("ErrorReport field must not be nil"));
  if (!report.Report->Durations) return util::Unexpected(util::Error::New("DurationReport field must not be nil"));
  RVX_TRY_ASSIGN(const std::string body, MarshalJSON(report));
  RVX_TRY_ASSIGN(const PostAnswer answer, postJSON(target, body, timeoutSeconds));
  if (answer.code != 200) {
    return util::Unexpected(util::Error::New(fmt::format("Report didn't send succesfully: {}", answer.status)));
  }
  return {};
}

}  // namespace clickhousereporter
