/*
 * Builds JSONEachRow lines by hand with fmt, quoting every string through JsonString and writing
 * numbers bare. The array helper joins each item's rendering between brackets, and nesting it for
 * an error's codes gives an array of arrays.
 */
#include "collector/rows.hpp"

#include "clickhouse/escape.hpp"

#include <fmt/format.h>

namespace collector {
namespace {

using clickhouse::JsonString;

template <typename T, typename F>
std::string array(const std::vector<T>& items, F each) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += each(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace

std::string UploadRow(const Upload& u, const Receipt& r) {
  const auto number = [](std::int64_t n) { return std::to_string(n); };
  std::string row =
      fmt::format(R"({{"server_id":{},"day":{},"received_at":{},"received_us":{},"source":{},"count_all":{},)"
                  R"("count_successful":{},"count_failed":{},"count_undone":{},"average_time":{},)",
                  JsonString(u.serverId), JsonString(r.day), r.receivedUs / 1000000, r.receivedUs, JsonString(r.source),
                  u.countAll, u.countSuccessful, u.countFailed, u.countUndone, u.averageTime);
  // Each list becomes parallel arrays built from the same vector, so entry i of duration_urls and
  // duration_times, or of the three error arrays, describes one entry.
  row += R"("duration_urls":)" + array(u.durations, [](const DurationEntry& d) { return JsonString(d.url); });
  row += R"(,"duration_times":)" +
         array(u.durations, [](const DurationEntry& d) { return std::to_string(d.averageTime); });
  row += R"(,"error_urls":)" + array(u.errors, [](const ErrorEntry& e) { return JsonString(e.url); });
  row += R"(,"error_counts":)" + array(u.errors, [](const ErrorEntry& e) { return std::to_string(e.countErrors); });
  row += R"(,"error_codes":)" + array(u.errors, [&](const ErrorEntry& e) { return array(e.codes, number); });
  row += "}\n";
  return row;
}

std::string RefusalRow(const Refusal& f) {
  return fmt::format(
      R"({{"refusal_id":{},"received_at":{},"received_us":{},"source":{},"status":{},"reason":{},"server_id":{},"body_bytes":{}}})"
      "\n",
      f.id, f.receivedUs / 1000000, f.receivedUs, JsonString(f.source), f.status, JsonString(f.reason),
      JsonString(f.serverId), f.bodyBytes);
}

}  // namespace collector
