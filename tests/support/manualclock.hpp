#pragma once

// A clock that stands still until the test moves it, so schedules and
// windows of minutes or days run in no real time. Like the real clock, its
// waits measure elapsed time, which setting the wall clock does not change.

#include "util/clock.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>

namespace testsupport {

class ManualClock final : public util::Clock {
 public:
  explicit ManualClock(TimePoint start) : now_(start) {}

  TimePoint Now() const override;
  // The time let pass since the clock was made, on the monotonic scale.
  MonotonicPoint Monotonic() const override;
  // Returns once the test has let `duration` pass after the call, or at the
  // stop request.
  bool WaitFor(Duration duration, std::stop_token stop) override;

  // Lets `by` pass: moves the wall time and wakes the waits that have ended.
  void Advance(Duration by);
  // Sets the wall time to `to` without any time passing, as an
  // administrator or NTP setting the system clock does.
  void SetWall(TimePoint to);

  // Blocks until `count` threads are in a wait that has not ended yet: a
  // loop woken by Advance has then done its work and gone back to sleep.
  // False when that takes longer than 30 real seconds (a hung loop).
  bool WaitForSleepers(std::size_t count = 1);

  // Advance(`by`) followed by WaitForSleepers(1).
  bool Step(Duration by);

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any advanced_;
  std::condition_variable sleepersChanged_;
  TimePoint now_;
  // Time passed since the clock was made; what waits are measured in.
  Duration elapsed_{0};
  std::multiset<Duration> deadlines_;
};

// The instant the wall clock reads `year`-`month`-`day` `hour`:`minute`:`second`
// in the current TZ; a time a daylight-saving change skips or shows twice is
// resolved as mktime does.
util::Clock::TimePoint LocalTime(int year, int month, int day, int hour, int minute, int second = 0);

}  // namespace testsupport
