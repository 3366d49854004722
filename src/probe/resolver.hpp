#pragma once

// Name look-ups in DNS through c-ares, driven by the transport's loop, so a
// slow or silent name server never holds anything but its own probe. The
// settings come from a resolv.conf file, read again when it changes.

#include "probe/addresses.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct ares_addrinfo;

namespace probe {

enum class LookupStatus {
  Found,          // addresses to connect to
  NoSuchHost,     // the name does not exist or has no address
  ServerFailure,  // the name servers answered with a failure (SERVFAIL, REFUSED, a malformed answer)
  TimedOut,       // no answer in time
  LinkLocalOnly,  // every address found is link-local, where no probe connects
};

struct Lookup {
  LookupStatus status = LookupStatus::TimedOut;
  std::vector<Address> addresses;  // Found: in the order to try them
  std::string detail;              // the resolver's own words for a failure
  std::chrono::nanoseconds took{0};
};

// The replies this process has received from any name server so far. A run
// whose look-ups timed out while this stood still met name servers that
// answered nothing at all: a fault of the host, not of its sites.
std::uint64_t NameServerReplies();

class Resolver {
 public:
  // Given once per look-up. An error is a fault of this host, not of the
  // name: the resolver could not be set up, no memory or descriptor was
  // left, or no configured name server could be reached at all.
  using Done = std::function<void(util::Expected<Lookup>)>;

  // `resolvConf`: the settings file (name servers, search list, options),
  // looked at again at most once a second on `clock`.
  Resolver(std::string resolvConf, util::Clock& clock);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Looks up the A and AAAA records of `name`; `done` is called exactly once,
  // from Start itself or from a later Process. `took` is left to the caller.
  void Start(const std::string& name, Done done);
  // Appends the descriptors the look-ups wait on.
  void Watch(std::vector<curl_waitfd>& fds) const;
  // Reads and writes the descriptors that `fds` (as curl_multi_poll left
  // them) shows ready, and runs the resolver's timers.
  void Process(const std::vector<curl_waitfd>& fds);
  // How long until the resolver's next timer, at most `cap`.
  std::chrono::milliseconds Timeout(std::chrono::milliseconds cap) const;

 private:
  struct Channel;
  struct Query;
  static void onAnswer(void* arg, int status, int timeouts, ares_addrinfo* result);
  util::Expected<Channel*> current();
  void retire();

  std::string resolvConf_;
  util::Clock& clock_;
  std::vector<std::unique_ptr<Channel>> channels_;  // the last one takes new look-ups
  util::Clock::TimePoint checked_{};
  std::string signature_;
};

}  // namespace probe
