#pragma once

// What the daemon tells the alerts, turned into alerts in the queue: a
// site's change of state, a fault of the host, a certificate seen, the end
// of each probe run. Alerts of one run wait for its end (at most kHold), so
// that they leave as one message per destination; what was already said
// (a site down, a certificate warned of, a fault of the host) is kept in
// the queue's file, so a restart repeats none of it.

#include "alerts/deliverer.hpp"
#include "alerts/destination.hpp"
#include "alerts/queue.hpp"
#include "alerts/settings.hpp"
#include "util/error.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace alerts {

// This server, as every alert names it.
struct HostIdentity {
  std::string name;
  std::string serverId;
};

enum class SiteState : std::uint8_t { Unknown, Up, Down };

// One site's change of state.
struct SiteChange {
  std::string url;
  SiteState from = SiteState::Unknown;
  SiteState to = SiteState::Unknown;
  std::int64_t since = 0;  // Unix seconds
  std::string cause;       // of the last outcome: what failed, "" for a success
  std::int64_t code = 0;
};

class Alerter {
 public:
  // An alert of a run still going is held at most this long before it leaves.
  static constexpr std::chrono::seconds kHold{60};

  // Opens (or creates) the queue at `queuePath` and starts delivery to
  // `destinations` with `policy`; `report` is told each final failure and
  // each failure of the queue itself. With no destination nothing is
  // queued and nothing is ever sent. The error is the queue's.
  static util::Expected<std::unique_ptr<Alerter>> Start(const Settings& settings, const std::string& queuePath,
                                                        HostIdentity host,
                                                        std::vector<std::unique_ptr<Destination>> destinations,
                                                        Policy policy, FailureReport report);

  // A site went down ("down"), or came back up after being down ("up"); a
  // first state after none known alerts only when it is down.
  void Changed(const SiteChange& change);
  // A probe could not run for a fault of this host: one "host" alert with
  // `cause` when no fault of the host is already said and not yet over.
  void HostFault(std::string_view cause, std::int64_t now);
  // The certificate of `url` ends at `expiry` (Unix seconds): one
  // "certificate" alert when it first ends within certificate_days, and one
  // when it has expired.
  void Certificate(std::string_view url, std::int64_t expiry, std::int64_t now);
  // A probe run ended, having met a fault of the host or not: its held alerts
  // leave, a fault of the host no run met again is over, and the reminders
  // that are due are queued.
  void RunEnded(bool hostFaultMet, std::int64_t now);

  // The names of the destinations.
  std::vector<std::string> Destinations() const;

 private:
  Alerter(const Settings& settings, Queue queue, HostIdentity host, std::unique_ptr<Deliverer> deliverer,
          FailureReport report);
  void add(Alert alert, Millis due);
  Alert alertFor(Event event) const;

  Settings settings_;
  HostIdentity host_;
  FailureReport report_;
  std::vector<std::string> names_;
  std::mutex mu_;
  Queue queue_;
  // Warnings already given, so a certificate seen on every probe costs no query.
  std::set<std::tuple<std::string, std::string, std::int64_t>> warned_;
  std::unique_ptr<Deliverer> deliverer_;
};

}  // namespace alerts
