#pragma once

// The rows the collector keeps in ClickHouse, as JSONEachRow lines, and the
// tables they go to. The lists of an upload become parallel arrays (the
// shape ClickHouse can load), an error's codes an array of numbers.

#include "collector/upload.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace collector {

// Table names inside the configured database.
inline constexpr std::string_view kUploadsTable = "uploads";
inline constexpr std::string_view kRefusalsTable = "refusals";

struct Receipt {
  std::int64_t receivedUs = 0;  // Unix time in microseconds
  std::string day;              // YYYY-MM-DD, the server's yesterday at receipt
  std::string source;           // the sender's address
};

// One row of table uploads, ending in "\n".
std::string UploadRow(const Upload& upload, const Receipt& receipt);

struct Refusal {
  std::uint64_t id = 0;  // random, so a row shipped twice is one row
  std::int64_t receivedUs = 0;
  std::string source;
  int status = 0;  // the HTTP answer given
  std::string reason;
  std::string serverId;  // when the body named one
  std::uint64_t bodyBytes = 0;
};

// One row of table refusals, ending in "\n".
std::string RefusalRow(const Refusal& refusal);

}  // namespace collector
