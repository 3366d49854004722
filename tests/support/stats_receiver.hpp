#pragma once

// A loopback stand-in for the statistics service: a child process
// (stats_receiver.py) that records every request it gets and answers with a
// fixed status, never answers, or sends a head without its body. Stopped when
// the object goes out of scope.

#include "support/child.hpp"
#include "support/tempdir.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// The port of the test build's upload endpoint (http://127.0.0.1:38112/...).
inline constexpr int kStatsPort = 38112;

struct ReceivedRequest {
  std::string Method;
  std::string Path;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

class StatsReceiver {
 public:
  // Starts listening on 127.0.0.1:`port`; `mode` is a status code ("200",
  // "201"), "silent" (never answers) or "headonly" (a 200 head, no body).
  explicit StatsReceiver(const std::string& mode, int port = kStatsPort);

  // Whether it came up and listens.
  bool Started() const { return child_->FirstLine() == "ready"; }
  // Every request received so far, in arrival order.
  std::vector<ReceivedRequest> Requests() const;
  // The header `name` of `request` (case-insensitive), or "" when absent.
  static std::string Header(const ReceivedRequest& request, const std::string& name);

 private:
  TempDir dir_;
  std::string log_;
  std::unique_ptr<Child> child_;
};

}  // namespace testsupport
