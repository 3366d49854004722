#pragma once

// A job scheduler in the machine's local time zone. Once a second, on a
// background thread, it starts every due job on a thread of its own, even
// while that job's previous firing still runs. Jobs may be added and removed
// at any time, also from inside a running job.

#include "util/clock.hpp"
#include "util/error.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace util {

// A time of day in local time.
struct TimeOfDay {
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Reads "HH:MM:SS": two digits each, hours 00-23, minutes and seconds 00-59.
// Any other text is an error.
Expected<TimeOfDay> ParseTimeOfDay(std::string_view text);

// The first moment strictly after `after` at which the local clock shows
// `time`. A time that the local day skips (a daylight-saving gap) is read
// with the offset from before the change, which lands behind the gap (02:30
// in a gap from 02:00 to 03:00 is 03:30). An error only when the C library
// cannot represent the date.
Expected<Clock::TimePoint> NextLocalTime(Clock::TimePoint after, TimeOfDay time);

// The moment the local clock shows `time` on the calendar day after the one
// that holds `previous`: a day later in wall-clock terms, whatever the day's
// length across a daylight-saving change.
Expected<Clock::TimePoint> NextDayLocalTime(Clock::TimePoint previous, TimeOfDay time);

class Scheduler {
 public:
  // What each firing calls. It must not throw and must not call Stop().
  using Function = std::function<void()>;
  // Told of a firing that could not be started (no thread available); the
  // job stays due and is tried again at the next check.
  using ErrorHandler = std::function<void(const Error&)>;

  // A scheduler without jobs, not yet started, reading time from `clock`,
  // which must outlive it.
  explicit Scheduler(Clock& clock = SystemClock(), ErrorHandler onError = {});
  // Stops the scheduler and waits for every firing still running.
  ~Scheduler();

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job that fires every `interval`, the first time at the next check
  // and then at the start of the previous firing, in whole seconds, plus
  // `interval` (sooner when the wall clock is set back, so the gap never
  // exceeds `interval`). Fails with "interval must be > 0" for a zero or
  // negative interval, and for one longer than 100 years.
  Expected<void> AddInterval(std::chrono::seconds interval, std::vector<std::string> tags, Function fn);

  // Adds a job that fires every day when the local clock shows `timeOfDay`
  // ("HH:MM:SS"), the first time at the next such moment. Fails when the
  // text is not a valid time of day.
  Expected<void> AddDaily(std::string_view timeOfDay, std::vector<std::string> tags, Function fn);

  // Removes every job that bears `tag`; their firings already running go on.
  // Fails with "no jobs found with given tag" when no job bears it.
  Expected<void> RemoveByTag(std::string_view tag);

  // Starts checking the jobs once a second on a background thread. Fails
  // when it already runs or no thread can be started.
  Expected<void> Start();

  // One check now, beside the once-a-second ones: a job due at once fires
  // without waiting for the next whole second. Not after Stop().
  void CheckNow();

  // Ends the checks at once (no further firing starts), then waits until
  // every running firing has returned. Safe to call more than once and
  // before Start(); must not be called from a job's function.
  void Stop();

  // The number of firings whose function has not returned yet.
  std::size_t Running() const;

 private:
  struct Job {
    std::vector<std::string> tags;
    bool daily = false;
    std::chrono::seconds interval{0};
    TimeOfDay timeOfDay;
    Clock::TimePoint next;
    std::shared_ptr<const Function> fn;
  };
  struct Firing {
    std::thread thread;
    bool done = false;
  };

  void loop(const std::stop_token& stop);
  void check(Clock::TimePoint now);
  bool startFiring(const std::shared_ptr<const Function>& fn);
  Clock::TimePoint following(const Job& job, Clock::TimePoint now) const;
  Expected<void> add(Job job);

  Clock& clock_;
  ErrorHandler onError_;

  // Serialises Start() and Stop() with each other.
  std::mutex lifecycle_;
  std::jthread loop_;

  mutable std::mutex mutex_;
  std::vector<Job> jobs_;
  std::list<Firing> firings_;
  std::size_t running_ = 0;
};

}  // namespace util
