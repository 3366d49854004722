#pragma once

// The process's one HTTP connection pool. Every probe of every worker and run
// hands its transfer to a single libcurl multi handle driven by one thread, so
// open connections, DNS answers and TLS sessions are reused across probes,
// workers and runs. (libcurl's shared connection cache is not safe across
// threads; one multi handle on one thread is.)

#include <curl/curl.h>

namespace rvx {

class Transport {
 public:
  // The process-wide transport, started on first use and never stopped.
  static Transport& Shared();

  // Runs the transfer set up on `easy` to its end and gives libcurl's result.
  // Blocks the caller; `easy` and everything its callbacks touch must stay
  // alive until it returns. The callbacks run on the transport's thread.
  CURLcode Perform(CURL* easy);

  // The share handle that every easy handle of a probe is given (TLS sessions
  // and DNS answers).
  CURLSH* Share() const;

 private:
  struct Impl;
  Transport();

  Impl* impl_;
};

}  // namespace rvx
