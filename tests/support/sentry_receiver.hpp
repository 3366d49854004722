#pragma once

// A real HTTP receiver on loopback for error-reporting tests: a child process
// (sentry_receiver.py) that parses every envelope strictly and records what it
// got. Started by the constructor, stopped by the destructor.

#include "support/tempdir.hpp"

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testsupport {

// How long a test waits for delivery it expects. The first event symbolises
// its stack traces from the debug information, which under a sanitizer on a
// loaded machine can outlast the production 5-second flush.
inline constexpr std::chrono::seconds kDeliveryWait{60};

struct SentryReceiverOptions {
  // 0 takes any free port; the built-in test DSN needs 38111.
  int port = 0;
  std::string publicKey = "0123456789abcdef0123456789abcdef";
  std::string projectId = "42";
  // The first `reject` requests get `rejectStatus` and `rejectHeaders`
  // ("Name: value"); later ones get 200.
  int reject = 0;
  int rejectStatus = 429;
  std::vector<std::string> rejectHeaders;
  // Accept every connection and never answer.
  bool stall = false;
};

class SentryReceiver {
 public:
  explicit SentryReceiver(SentryReceiverOptions options = {});
  ~SentryReceiver();
  SentryReceiver(const SentryReceiver&) = delete;
  SentryReceiver& operator=(const SentryReceiver&) = delete;

  // False when the receiver could not start (the port is taken, no python3).
  bool Running() const { return port_ > 0; }
  int Port() const { return port_; }
  // "http://<key>@127.0.0.1:<port>/<project>".
  std::string Dsn() const;

  // One record per request received so far: path, auth (the X-Sentry-Auth
  // pairs), user_agent, content_type, header (the envelope header), items
  // ({header, payload}), status (the answer) and error (null when the request
  // was well formed, else the fault).
  std::vector<nlohmann::json> Requests() const;
  // Waits until at least `count` requests were recorded or `timeout` passed.
  std::vector<nlohmann::json> WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  SentryReceiverOptions options_;
  TempDir dir_;
  std::string out_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The event payload of a recorded request, or null when it has none.
nlohmann::json EventOf(const nlohmann::json& request);

}  // namespace testsupport
