#pragma once

// The probe engine's one call for a probe, with every part it works with
// handed in: the transport that carries its look-ups and transfers, the hosts
// file, the clock its outcomes are stamped with, the descriptor budget its
// probes share, and where a run's errors go. A probe run and `rvx check`
// each build one; tests build theirs from parts of their own.

#include "common/probedetail.hpp"
#include "common/result.hpp"
#include "probe/budget.hpp"
#include "probe/hostsfile.hpp"
#include "probe/transport.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/errorreporter.hpp"

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>

namespace probe {

struct Probe {
  common::Result result;
  // Phases, the failure's cause (consistent with the Result: a 408 has a
  // time-out cause, 523 a cause before any response) and the certificate.
  common::ProbeDetail detail;
};

// What a prober works with; each part outlives it.
struct ProberParts {
  Transport& transport;
  HostsFile& hosts;
  // When each probe finished (ProbeDetail::finishedAt).
  util::Clock& clock;
  // Shared by every probe in flight of every run that uses it.
  ProbeBudget& budget;
  // The errors of a run that probes with it.
  util::ErrorReporter& reporter;
  // For tests: every probe's client refuses this option as an older libcurl
  // would, so each probe fails for a fault of this host.
  std::optional<CURLoption> refusedOption;
};

// The parts the process probes with, each made on first use and never
// destroyed: one transport for every probe (name servers from
// vars::ResolvConfPath, looked at again on the system clock), the hosts file vars::HostsPath, the system clock and
// one descriptor budget sized from the descriptor limit, with `reporter` for
// the errors.
ProberParts ProcessParts(util::ErrorReporter& reporter);

class Prober {
 public:
  explicit Prober(ProberParts parts) : parts_(parts) {}

  // Probes `url` exactly as the list gives it, once a slot of the budget is
  // free (held for the probe alone):
  // - no response head within `timeout`, whoever noticed first (our own
  //   clock, libcurl's, the resolver's or the kernel's connect time-out),
  //   while resolving, connecting, in TLS, redirects or the head: 408 "408
  //   Request Timeout Error", Duration 0;
  // - any other failure to get a response (bad URL, a scheme other than http
  //   and https for the URL or any redirect, no such name, a failing name
  //   server, refused, reset, certificate not trusted, a link-local address
  //   or a name with only link-local addresses, a tenth redirect in a row):
  //   523 "523 Origin Is Unreachable", Duration 0;
  // - a response whose body could not be read to its end (cut off, or the
  //   time-out ran out while reading): the response's code and status text,
  //   Duration 0;
  // - otherwise the response's code and status text and the time from the
  //   start until the body was read; only code 200 is without HasError.
  // The whole exchange is bounded by `timeout`; 0 or less means no bound of
  // its own. Redirects (301, 302, 303, 307, 308) are followed, bodies are
  // read and dropped, no cookies are kept, and proxies are taken from the
  // environment; names are resolved as ResolveHost does (not for a hop that
  // goes through a proxy). The error is a fault of this host, never of the
  // site: the HTTP client or the resolver could not be set up or run (an
  // option refused, no descriptor or memory left, no name server reachable).
  // The probe then did not happen.
  util::Expected<Probe> Check(const std::string& url, std::chrono::nanoseconds timeout) const;

  const ProberParts& Parts() const { return parts_; }

 private:
  ProberParts parts_;
};

}  // namespace probe
