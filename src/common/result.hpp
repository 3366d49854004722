#pragma once

// The outcome of probing one URL once. It lives only between the probe
// (which fills it) and the statistic update (which consumes it).

#include <cstdint>
#include <string>

namespace common {

struct Result {
  std::string URL;
  // From the start of the request until the body had been read, in
  // nanoseconds; 0 when no answer came, the body failed, or no probe ran.
  std::int64_t Duration = 0;
  // "404 Not Found", "408 Request Timeout Error", "523 Origin Is Unreachable",
  // or empty when the probe did not run.
  std::string Status;
  std::int64_t StatusCode = 0;
  // The probe ran and failed: no answer, an unreadable body, or a code other than 200.
  bool HasError = false;
  // The probe ran; false for a URL still waiting when the run's window ended.
  bool Done = false;
};

}  // namespace common
