#pragma once

// A loopback name server for probe tests: a child process (dnsd.py) on UDP
// port 53 of a loopback address, answering each name as the test says. Port
// 53 because c-ares takes no port from resolv.conf; binding it needs root,
// which the suite has inside its own network namespace.

#include "support/child.hpp"
#include "support/tempdir.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// How the server answers one name.
struct NameAnswer {
  std::vector<std::string> a;     // A records
  std::vector<std::string> aaaa;  // AAAA records
  std::string rcode;              // "NXDOMAIN", "SERVFAIL" or "REFUSED" instead of records
  bool never = false;             // no answer at all
  int delayMs = 0;                // the answer comes this late

  static NameAnswer Address(std::string a) { return NameAnswer{{std::move(a)}, {}, "", false, 0}; }
  static NameAnswer Code(std::string rcode) { return NameAnswer{{}, {}, std::move(rcode), false, 0}; }
};

class NameServer {
 public:
  // Serves `zone` (names not in it get NXDOMAIN) on `address`:53.
  NameServer(std::string address, const std::map<std::string, NameAnswer>& zone);
  // Serves `zone` on port 53 of the first address of 127.0.54.0/24 that no
  // other server holds, so tests running at once each have one of their own.
  static std::unique_ptr<NameServer> OnFreeAddress(const std::map<std::string, NameAnswer>& zone);
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;

  // False when port 53 of the address could not be bound (not root, say).
  bool Started() const { return started_; }
  // The names asked so far, one per query, in arrival order.
  std::vector<std::string> Queries() const;
  const std::string& Address() const { return address_; }
  // Makes the programs' resolver (resolv.conf under the root prefix) ask this server.
  void UseForProbes() const;

 private:
  TempDir dir_;
  std::string address_;
  std::string log_;
  std::unique_ptr<Child> child_;
  bool started_ = false;
};

// Points the programs' resolver at `address`, where nobody may answer.
void WriteResolvConf(const std::string& address);

}  // namespace testsupport
