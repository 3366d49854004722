#pragma once

// One bounded HTTP POST through libcurl: the whole exchange within a
// time-out, cut short at once by a stop request, the answer's body never kept.

#include "util/error.hpp"

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util {

struct PostRequest {
  std::string url;
  std::string contentType;
  // Must stay alive and unchanged until Post returns.
  std::string_view body;
  // More header lines ("Name: value"). libcurl's 100-continue round trip is
  // never asked for.
  std::vector<std::string> headers;
  std::string userAgent;  // none sent when empty
  // The schemes the URL may have ("http,https"); empty: any libcurl knows.
  std::string protocols;
  // PEM authorities trusted instead of the system's; empty: the system's.
  std::string caFile;
  // A PEM certificate and its key presented to the server; empty: none.
  std::string clientCertificate;
  std::string clientKey;
  // The whole exchange; and connecting alone, when set.
  std::chrono::milliseconds timeout{10000};
  std::optional<std::chrono::milliseconds> connectTimeout;
  // Ends the exchange once the final answer's head has arrived: its body is
  // never read, so the time-out covers connecting, sending and the head alone.
  bool headOnly = false;
};

// The final answer's status and head fields.
struct PostAnswer {
  long code = 0;
  std::string status;  // util::StatusText of the answer
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of the field `name` (case-insensitive), or nothing.
  std::optional<std::string_view> Field(std::string_view name) const;
};

// Posts `request`. An error with libcurl's text when no answer came whole
// (with headOnly, no complete head), kind Timeout when the time-out ended it;
// "stopped" when `stop` was requested before the answer came. Any status is an answer.
Expected<PostAnswer> Post(const PostRequest& request, const std::stop_token& stop = {});

}  // namespace util
