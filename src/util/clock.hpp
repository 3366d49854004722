#pragma once

// Time behind an interface, so that the scheduler, probe-run windows and
// midnight can be driven by a test without waiting.

#include <chrono>
#include <stop_token>
#include <string>

namespace util {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Duration = std::chrono::system_clock::duration;
  using MonotonicPoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // The current wall-clock time.
  virtual TimePoint Now() const = 0;

  // A reading for measuring how long something lasts: it moves only as time
  // passes, never when the wall clock is set.
  virtual MonotonicPoint Monotonic() const = 0;

  // Blocks until `duration` has passed on this clock or `stop` is requested,
  // whichever comes first. True when the time has passed, false when the wait
  // was cut short by the stop request.
  virtual bool WaitFor(Duration duration, std::stop_token stop) = 0;
};

// The system's wall clock. Waits run on the monotonic clock, so setting the
// system time neither stretches nor shortens them.
class RealClock final : public Clock {
 public:
  TimePoint Now() const override;
  MonotonicPoint Monotonic() const override;
  bool WaitFor(Duration duration, std::stop_token stop) override;
};

// The process-wide real clock.
Clock& SystemClock();

// `d` in nanoseconds, held at the ends of their range instead of
// overflowing: a time-out of 99999999999 seconds is as good as none.
template <class Rep, class Period>
constexpr std::chrono::nanoseconds SaturatedNanoseconds(std::chrono::duration<Rep, Period> d) {
  using Given = std::chrono::duration<Rep, Period>;
  constexpr Given kMost = std::chrono::duration_cast<Given>(std::chrono::nanoseconds::max());
  constexpr Given kLeast = std::chrono::duration_cast<Given>(std::chrono::nanoseconds::min());
  if (d >= kMost) return std::chrono::nanoseconds::max();
  if (d <= kLeast) return std::chrono::nanoseconds::min();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

// `when` in local time as our log lines begin: "YYYY/MM/DD HH:MM:SS".
std::string LogStamp(Clock::TimePoint when);

}  // namespace util
