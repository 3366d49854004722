/*
 * Detects stretches when the process did not run. A background thread wakes every kTick and
 * records any gap of kAwayAfter or more since its last tick as an absence, keeping the latest
 * kKept. AwayDuring reports the longest absence that overlaps a given span.
 */
#include "probe/pausewatch.hpp"

#include <algorithm>
#include <new>
#include <system_error>

namespace probe {

PauseWatch::PauseWatch() : lastTick_(Clock::now()) {
  try {
    // When the thread cannot start, thread_ stays unjoinable and no absence is ever recorded.
    thread_ = std::jthread([this](const std::stop_token& stop) { tick(stop); });
  } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch): no watch, as documented
  } catch (const std::bad_alloc&) {     // NOLINT(bugprone-empty-catch)
  }
}

PauseWatch::~PauseWatch() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void PauseWatch::tick(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    (void)wake_.wait_for(lock, stop, kTick, [] { return false; });
    const auto now = Clock::now();
    if (now - lastTick_ >= kAwayAfter) {
      if (absences_.size() == kKept) absences_.erase(absences_.begin());
      absences_.push_back({lastTick_, now});
    }
    lastTick_ = now;
  }
}

PauseWatch::Clock::duration PauseWatch::AwayDuring(Clock::time_point from, Clock::time_point to) const {
  std::lock_guard lock(mu_);
  Clock::duration longest{0};
  for (const Absence& a : absences_) {
    if (a.to > from && a.from < to) longest = std::max(longest, a.to - a.from);
  }
  // The ticking thread may not have run yet since the monitor came back.
  if (thread_.joinable() && to - lastTick_ >= kAwayAfter && lastTick_ < to) longest = std::max(longest, to - lastTick_);
  return longest;
}

}  // namespace probe
