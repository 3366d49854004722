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
  // Starts listening on 127.0.0.1:`port` (0: a free port); `mode` is a status
  // code ("200", "201"), "silent" (never answers) or "headonly" (a 200 head,
  // no body). A request whose query holds "answer=<mode>" is answered by
  // that mode instead.
  explicit StatsReceiver(const std::string& mode, int port = kStatsPort);

  // Whether it came up and listens.
  bool Started() const { return port_ > 0; }
  // The upload endpoint on this receiver: http://127.0.0.1:<port>/api/mirn-tavq.
  std::string Url() const;
  // Every request received so far, in arrival order.
  std::vector<ReceivedRequest> Requests() const;
  // The header `name` of `request` (case-insensitive), or "" when absent.
  static std::string Header(const ReceivedRequest& request, const std::string& name);

 private:
  TempDir dir_;
  std::string log_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

}  // namespace testsupport
