/*
 * Runs stats_receiver.py as a child with the given port and mode. It reads the port from a "ready
 * <port>" first line and turns the JSON-lines log into ReceivedRequest values on each call.
 */
#include "support/stats_receiver.hpp"

#include "support/jsonlines.hpp"

#include <strings.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace testsupport {

StatsReceiver::StatsReceiver(const std::string& mode, int port) : log_(dir_.File("requests.jsonl")) {
  child_ = std::make_unique<Child>(
      std::vector<std::string>{"python3", std::string(RVX_SOURCE_DIR) + "/tests/support/stats_receiver.py", "--port",
                               std::to_string(port), "--mode", mode, "--log", log_});
  const std::string& line = child_->FirstLine();
  // Any other first line leaves port_ at 0, so Started() is false.
  if (line.starts_with("ready ")) port_ = std::atoi(line.c_str() + 6);
}

// This uses the reported port_, so a receiver started on port 0 gives the port actually chosen.
std::string StatsReceiver::Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/mirn-tavq"; }

std::vector<ReceivedRequest> StatsReceiver::Requests() const {
  std::vector<ReceivedRequest> requests;
  for (const auto& record : ReadJsonLines(log_)) {
    ReceivedRequest r;
    r.Method = record.value("method", "");
    r.Path = record.value("path", "");
    r.Body = record.value("body", "");
    r.Headers = HeaderPairs(record);
    requests.push_back(std::move(r));
  }
  return requests;
}

// The first case-insensitive match wins; absent and empty values both give "".
std::string StatsReceiver::Header(const ReceivedRequest& request, const std::string& name) {
  for (const auto& [k, v] : request.Headers) {
    if (::strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

}  // namespace testsupport
