/*
 * Sends SQL statements and JSON rows to ClickHouse's HTTP interface through one reused libcurl
 * easy handle. Query and InsertJsonRows only build the request URL and body. post creates the
 * handle on first use, resets it so no option from the previous request lingers, sets every option
 * again and performs the request. It then turns transport failures and non-200 answers into
 * errors. The handle is member state, so one Client must not run two requests at once.
 */
#include "clickhouse/client.hpp"

#include "util/curloption.hpp"

#include <fmt/format.h>

#include <memory>

namespace clickhouse {
namespace {

// This is libcurl's write callback: it appends each chunk to the string given as WRITEDATA and
// returns the full size, because returning less would make libcurl abort the transfer.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::string withQuery(const std::string& base, std::string_view params) {
  return base + (base.find('?') == std::string::npos ? "?" : "&") + std::string(params);
}

}  // namespace

Client::Client(Endpoint endpoint) : endpoint_(std::move(endpoint)) { util::CurlGlobalInit(); }

util::Expected<std::string> Client::post(const std::string& url, std::string_view body) {
  if (!curl_) curl_.reset(curl_easy_init());
  if (!curl_) return util::Unexpected(util::Error::New("curl_easy_init failed"));
  CURL* h = curl_.get();
  curl_easy_reset(h);
  std::string answer;
  // libcurl fills this with its detailed message on failure and keeps only the pointer, so the
  // buffer must live until curl_easy_perform returns.
  char errbuf[CURL_ERROR_SIZE] = {};
  RVX_TRY(util::SetCommonOptions(h));
  RVX_TRY(util::SetOption(h, CURLOPT_URL, url.c_str()));
  RVX_TRY(util::SetOption(h, CURLOPT_POST, 1L));
  // POSTFIELDS keeps only the pointer, so `body` must outlive the perform; the explicit size means
  // the body need not end in a NUL and may be empty.
  RVX_TRY(util::SetOption(h, CURLOPT_POSTFIELDS, body.data()));
  RVX_TRY(util::SetOption(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
  RVX_TRY(util::SetOption(h, CURLOPT_TIMEOUT_MS, static_cast<long>(endpoint_.timeout.count())));
  RVX_TRY(util::SetOption(h, CURLOPT_CONNECTTIMEOUT_MS, 5000L));
  RVX_TRY(util::SetOption(h, CURLOPT_ERRORBUFFER, errbuf));
  RVX_TRY(util::SetOption(h, CURLOPT_WRITEFUNCTION, appendBody));
  RVX_TRY(util::SetOption(h, CURLOPT_WRITEDATA, &answer));
  if (!endpoint_.user.empty()) {
    RVX_TRY(util::SetOption(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC)));
    RVX_TRY(util::SetOption(h, CURLOPT_USERNAME, endpoint_.user.c_str()));
    RVX_TRY(util::SetOption(h, CURLOPT_PASSWORD, endpoint_.password.c_str()));
  }
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // Prefers libcurl's detailed message, and falls back to the generic text for the code when the
    // buffer stayed empty.
    const std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return util::Unexpected(util::Error::New("ClickHouse request failed: " + why));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Trailing line breaks and spaces are trimmed from ClickHouse's answer so the error message ends
  // on its text.
  if (status != 200) {
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == ' ')) answer.pop_back();
    return util::Unexpected(util::Error::New(fmt::format("ClickHouse answered {}: {}", status, answer), kServerError));
  }
  return answer;
}

util::Expected<std::string> Client::Query(std::string_view sql) {
  // Numbers as numbers in JSON answers, whatever the server's defaults.
  return post(withQuery(endpoint_.url, "output_format_json_quote_64bit_integers=0"), sql);
}

util::Expected<void> Client::InsertJsonRows(std::string_view table, std::string_view rows) {
  // The handle is needed here already for curl_easy_escape, before post would create it.
  if (!curl_) curl_.reset(curl_easy_init());
  if (!curl_) return util::Unexpected(util::Error::New("curl_easy_init failed"));
  // The statement travels URL-escaped in the "query" parameter and the rows travel as the body;
  // the table name is put in exactly as given.
  const std::string statement = fmt::format("INSERT INTO {} FORMAT JSONEachRow", table);
  std::unique_ptr<char, decltype(&curl_free)> escapedStatement(
      curl_easy_escape(curl_.get(), statement.data(), static_cast<int>(statement.size())), curl_free);
  if (!escapedStatement) return util::Unexpected(util::Error::New("curl_easy_escape failed"));
  RVX_TRY(post(withQuery(endpoint_.url, std::string("query=") + escapedStatement.get()), rows));
  return {};
}

}  // namespace clickhouse
