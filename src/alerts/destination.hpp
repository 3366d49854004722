#pragma once

// Where alerts go: mail through an SMTP server, a webhook's JSON POST, a
// command run with the alert. Each sends one message (one alert or a
// digest) within a time bound of its own and can be cut short by a stop.

#include "alerts/alert.hpp"
#include "alerts/settings.hpp"
#include "util/error.hpp"

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace alerts {

class Destination {
 public:
  virtual ~Destination() = default;

  // "mail", "webhook" or "command": the destination's name in the queue.
  virtual std::string_view Name() const = 0;
  // Where it goes, for messages: "mail to a@example.org via smtp://localhost:25".
  virtual std::string Describe() const = 0;
  // Sends `alerts` (not empty) as one message within `timeout`, abandoned
  // when `stop` is requested. Gives what the other side answered ("250",
  // "HTTP 200", "exit status 0"); the error names what failed ("HTTP 503",
  // "Connection refused", "exit status 1").
  virtual util::Expected<std::string> Send(const std::vector<Alert>& alerts, std::chrono::milliseconds timeout,
                                           std::stop_token stop) = 0;
};

// The destinations `settings` configures, in the order mail, webhook, command.
std::vector<std::unique_ptr<Destination>> MakeDestinations(const Settings& settings);

}  // namespace alerts
