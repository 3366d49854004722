#pragma once

// ClickHouse's HTTP interface through libcurl: one statement per request,
// the user and password sent as HTTP authentication. One Client per thread.

#include "util/curl.hpp"
#include "util/error.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace clickhouse {

// The answer was an error of ClickHouse itself (not of the connection).
inline constexpr util::Kind kServerError{"ClickHouseError"};

struct Endpoint {
  std::string url;  // of the HTTP interface, e.g. http://127.0.0.1:8123/
  std::string user;
  std::string password;
  std::chrono::milliseconds timeout{60000};
};

class Client {
 public:
  explicit Client(Endpoint endpoint);

  // Runs `sql` and gives the answer's body. An answer other than 200 is a
  // kServerError with ClickHouse's own text; no answer at all is an error
  // with libcurl's text.
  util::Expected<std::string> Query(std::string_view sql);

  // Inserts `rows` (JSONEachRow, one object a line) into `table` (a name
  // of our own, written as it is).
  util::Expected<void> InsertJsonRows(std::string_view table, std::string_view rows);

 private:
  util::Expected<std::string> post(const std::string& url, std::string_view body);

  Endpoint endpoint_;
  util::CurlEasy curl_;
};

}  // namespace clickhouse
