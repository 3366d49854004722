#pragma once

// The rate limits the error-tracking service announces in its answers, kept
// for the one kind of data this client sends: error events.

#include <chrono>
#include <string_view>

namespace rvxsentry {

class RateLimits {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes in one answer: its HTTP status and the values of its Retry-After and
  // X-Sentry-Rate-Limits headers ("" when absent). X-Sentry-Rate-Limits counts
  // on any status; a 429 without it uses Retry-After (seconds or an HTTP date),
  // and a bare 429 limits for 60 seconds. A shorter new limit never shortens a
  // longer one.
  void Update(long status, std::string_view retryAfter, std::string_view sentryLimits, Clock::time_point now);

  // True while error events must be dropped instead of sent.
  bool Limited(Clock::time_point now) const { return now < until_; }

 private:
  void extendTo(Clock::time_point until);

  Clock::time_point until_{};
};

}  // namespace rvxsentry
