/*
 * Keeps the wall time, the elapsed time and a multiset of pending wait deadlines under one mutex.
 * WaitFor registers a deadline and sleeps until Advance pushes elapsed_ past it. WaitForSleepers
 * counts the deadlines still ahead. SetWall changes only the wall time, so it wakes no waiter.
 */
#include "support/manualclock.hpp"

#include <ctime>
#include <iterator>

namespace testsupport {

ManualClock::TimePoint ManualClock::Now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

ManualClock::MonotonicPoint ManualClock::Monotonic() const {
  std::lock_guard lock(mutex_);
  return MonotonicPoint(std::chrono::duration_cast<MonotonicPoint::duration>(elapsed_));
}

bool ManualClock::WaitFor(Duration duration, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  Duration deadline = elapsed_ + duration;
  auto entry = deadlines_.insert(deadline);
  sleepersChanged_.notify_all();
  // This returns the predicate's value, so a stop request before the deadline gives false.
  bool reached = advanced_.wait(lock, stop, [&] { return elapsed_ >= deadline; });
  deadlines_.erase(entry);
  return reached;
}

void ManualClock::Advance(Duration by) {
  {
    std::lock_guard lock(mutex_);
    now_ += by;
    elapsed_ += by;
  }
  advanced_.notify_all();
}

void ManualClock::SetWall(TimePoint to) {
  std::lock_guard lock(mutex_);
  now_ = to;
}

bool ManualClock::WaitForSleepers(std::size_t count) {
  std::unique_lock lock(mutex_);
  return sleepersChanged_.wait_for(lock, std::chrono::seconds(30), [&] {
    // upper_bound counts only deadlines strictly after elapsed_. With deadlines {5s, 10s} and 5s
    // elapsed, one is still pending.
    auto pending = std::distance(deadlines_.upper_bound(elapsed_), deadlines_.end());
    return static_cast<std::size_t>(pending) >= count;
  });
}

bool ManualClock::Step(Duration by) {
  Advance(by);
  return WaitForSleepers(1);
}

util::Clock::TimePoint LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&fields));
}

}  // namespace testsupport
