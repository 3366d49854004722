#pragma once

// Which uploads the collector takes, from where. The upload carries no
// credential, so a server identifier is bound to the source addresses the
// registry allows for it, or to the first address it came from (pinned in a
// file of the spool); "unknown" is never taken, so it can never stand in
// for, or replace the day of, a known server.

#include "collector/network.hpp"
#include "collector/settings.hpp"
#include "util/error.hpp"

#include <map>
#include <mutex>
#include <string>

namespace collector {

struct Admitted {
  bool accepted = false;
  std::string reason;        // why not, when not accepted
  std::string timeZone;      // the server's zone (empty: the collector's own)
  bool unavailable = false;  // refused because the collector could not keep the pin
};

class Admission {
 public:
  // Pins are kept in the file at `pinsPath`, one "id<TAB>address" a line.
  Admission(const Settings& settings, std::string pinsPath);
  ~Admission();
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Reads the pins written so far and opens the file to add more.
  util::Expected<void> Open();

  // Whether anything at all may come from `source` (the "allow" networks).
  bool SourceAllowed(const Address& source) const;

  // Whether server `serverId` may upload from `source`; pins the address on
  // the first upload of an unregistered server (or a registered one without
  // addresses) when pinning is on.
  Admitted Admit(const std::string& serverId, const Address& source);

  // Whether server `serverId` may upload over a connection whose verified
  // client certificate gives `names`: only as one of them. Addresses do not
  // matter then and nothing is pinned.
  Admitted AdmitCertified(const std::string& serverId, const std::vector<std::string>& names) const;

 private:
  std::vector<Network> allow_;
  std::map<std::string, RegisteredServer, std::less<>> registry_;
  std::string defaultZone_;
  bool pinFirstSeen_;
  std::string pinsPath_;
  std::mutex mu_;
  std::map<std::string, Address, std::less<>> pins_;
  int pinsFd_ = -1;
};

}  // namespace collector
