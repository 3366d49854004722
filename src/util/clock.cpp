#include "util/clock.hpp"

#include <condition_variable>
#include <ctime>
#include <mutex>

namespace util {

Clock::TimePoint RealClock::Now() const { return std::chrono::system_clock::now(); }

Clock::MonotonicPoint RealClock::Monotonic() const { return std::chrono::steady_clock::now(); }

bool RealClock::WaitFor(Duration duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // Nothing but the stop request ever notifies, so the predicate only has to
  // tell a stop from the end of the time.
  wake.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

std::string LogStamp(Clock::TimePoint when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(buf, n);
}

}  // namespace util
