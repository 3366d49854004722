#pragma once

// An HTTP connection pool and name resolver. Every probe of every worker and
// run that shares one hands its name look-ups and its transfers to a single
// thread that drives one libcurl multi handle and one c-ares resolver, so
// open connections and TLS sessions are reused across probes, workers and
// runs, and no probe's look-up or transfer ever waits on another's.
// (libcurl's shared connection cache is not safe across threads; one multi
// handle on one thread is.)

#include "probe/resolver.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

#include <curl/curl.h>

#include <chrono>
#include <string>

namespace probe {

class Transport {
 public:
  // Resolves names with the settings file `resolvConf`, looked at again at
  // most once a second on `clock` and read again when it changed. Its
  // thread starts on first use.
  Transport(std::string resolvConf, util::Clock& clock);
  // Stops the thread; no Perform or Resolve may be waiting then.
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Runs the transfer set up on `easy` to its end and gives libcurl's result.
  // Blocks the caller; `easy` and everything its callbacks touch must stay
  // alive until it returns. The callbacks run on the transport's thread. The
  // error is a fault of this host: the transport's thread or handles could
  // not be set up, or the multi handle refused the transfer.
  util::Expected<CURLcode> Perform(CURL* easy);

  // Looks `name` up in DNS with the settings of the transport's file, giving
  // up with LookupStatus::TimedOut after `timeout`; `took` is the look-up's
  // own time. Blocks the caller. The error is a fault of this host (see
  // Resolver::Done).
  util::Expected<Lookup> Resolve(const std::string& name, std::chrono::nanoseconds timeout);

  // The share handle that every easy handle of a probe is given (TLS
  // sessions), or nullptr when it could not be made.
  CURLSH* Share() const;

 private:
  struct Impl;

  Impl* impl_;
};

}  // namespace probe
