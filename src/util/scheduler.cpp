#include "util/scheduler.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iterator>
#include <new>
#include <system_error>
#include <utility>

namespace util {
namespace {

using std::chrono::seconds;

// Far enough for any schedule, near enough that adding it to the current
// time cannot overflow the clock's nanosecond count.
constexpr auto kMaxInterval = std::chrono::hours(24 * 366 * 100);

bool twoDigits(std::string_view text, std::size_t at, int max, int& value) {
  char tens = text[at];
  char ones = text[at + 1];
  if (tens < '0' || tens > '9' || ones < '0' || ones > '9') return false;
  value = (tens - '0') * 10 + (ones - '0');
  return value <= max;
}

Expected<std::tm> localFields(Clock::TimePoint at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm fields{};
  if (localtime_r(&t, &fields) == nullptr) return Unexpected(Error::FromErrno(errno, "localtime_r"));
  return fields;
}

// The moment the local clock shows `time` on the calendar day of `day`
// shifted by `addDays`; mktime carries the day over months and years and
// finds the day's own offset from UTC.
Expected<Clock::TimePoint> atLocalTime(std::tm day, int addDays, TimeOfDay time) {
  day.tm_mday += addDays;
  day.tm_hour = time.hour;
  day.tm_min = time.minute;
  day.tm_sec = time.second;
  day.tm_isdst = -1;
  // mktime may return -1 for a valid time; a weekday left untouched is how
  // it tells failure apart.
  day.tm_wday = -1;
  std::time_t t = std::mktime(&day);
  if (day.tm_wday < 0) return Unexpected(Error::New("local date out of range"));
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace

Expected<TimeOfDay> ParseTimeOfDay(std::string_view text) {
  TimeOfDay time;
  bool ok = text.size() == 8 && text[2] == ':' && text[5] == ':' && twoDigits(text, 0, 23, time.hour) &&
            twoDigits(text, 3, 59, time.minute) && twoDigits(text, 6, 59, time.second);
  if (!ok) return Unexpected(Error::New("invalid time of day \"" + std::string(text) + "\", want HH:MM:SS"));
  return time;
}

Expected<Clock::TimePoint> NextLocalTime(Clock::TimePoint after, TimeOfDay time) {
  RVX_TRY_ASSIGN(std::tm today, localFields(after));
  RVX_TRY_ASSIGN(Clock::TimePoint candidate, atLocalTime(today, 0, time));
  if (candidate > after) return candidate;
  return atLocalTime(today, 1, time);
}

Expected<Clock::TimePoint> NextDayLocalTime(Clock::TimePoint previous, TimeOfDay time) {
  RVX_TRY_ASSIGN(std::tm day, localFields(previous));
  return atLocalTime(day, 1, time);
}

Scheduler::Scheduler(Clock& clock, ErrorHandler onError) : clock_(clock), onError_(std::move(onError)) {}

Scheduler::~Scheduler() { Stop(); }

Expected<void> Scheduler::AddInterval(seconds interval, std::vector<std::string> tags, Function fn) {
  if (interval <= seconds::zero()) return Unexpected(Error::New("interval must be > 0"));
  if (interval > kMaxInterval) return Unexpected(Error::New("interval must be at most 100 years"));
  Job job;
  job.tags = std::move(tags);
  job.interval = interval;
  // Due at once, so the next check fires it.
  job.next = clock_.Now();
  job.fn = std::make_shared<const Function>(std::move(fn));
  return add(std::move(job));
}

Expected<void> Scheduler::AddDaily(std::string_view timeOfDay, std::vector<std::string> tags, Function fn) {
  RVX_TRY_ASSIGN(TimeOfDay time, ParseTimeOfDay(timeOfDay));
  RVX_TRY_ASSIGN(Clock::TimePoint first, NextLocalTime(clock_.Now(), time));
  Job job;
  job.tags = std::move(tags);
  job.daily = true;
  job.timeOfDay = time;
  job.next = first;
  job.fn = std::make_shared<const Function>(std::move(fn));
  return add(std::move(job));
}

Expected<void> Scheduler::add(Job job) {
  if (!*job.fn) return Unexpected(Error::New("job has no function"));
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  return {};
}

Expected<void> Scheduler::RemoveByTag(std::string_view tag) {
  // Destroyed after the lock is released: a job's function may hold objects
  // whose destructors take time or call back into the scheduler.
  std::vector<Job> removed;
  {
    std::lock_guard lock(mutex_);
    auto kept = std::stable_partition(jobs_.begin(), jobs_.end(), [&](const Job& job) {
      return std::find(job.tags.begin(), job.tags.end(), tag) == job.tags.end();
    });
    std::move(kept, jobs_.end(), std::back_inserter(removed));
    jobs_.erase(kept, jobs_.end());
  }
  if (removed.empty()) return Unexpected(Error::New("no jobs found with given tag"));
  return {};
}

Expected<void> Scheduler::Start() {
  std::lock_guard life(lifecycle_);
  if (loop_.joinable()) return Unexpected(Error::New("scheduler is already running"));
  try {
    loop_ = std::jthread([this](const std::stop_token& stop) { loop(stop); });
  } catch (const std::system_error& e) {
    return Unexpected(Error::FromErrno(e.code().value(), "start scheduler thread"));
  }
  return {};
}

void Scheduler::Stop() {
  std::lock_guard life(lifecycle_);
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
  // Only the loop starts firings, so with it ended this list is complete.
  std::list<Firing> firings;
  {
    std::lock_guard lock(mutex_);
    firings.swap(firings_);
  }
  for (auto& firing : firings) firing.thread.join();
}

void Scheduler::CheckNow() { check(clock_.Now()); }

std::size_t Scheduler::Running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void Scheduler::loop(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    auto now = clock_.Now();
    auto untilTick = std::chrono::floor<seconds>(now) + seconds(1) - now;
    if (!clock_.WaitFor(untilTick, stop)) return;
    check(clock_.Now());
  }
}

void Scheduler::check(Clock::TimePoint now) {
  std::list<Firing> finished;
  std::vector<Error> errors;
  {
    std::lock_guard lock(mutex_);
    for (auto it = firings_.begin(); it != firings_.end();) {
      auto current = it++;
      if (current->done) finished.splice(finished.end(), firings_, current);
    }
    for (auto& job : jobs_) {
      // A wall clock set back would otherwise hold an interval job back by
      // as much as it was set back; daily jobs go by the wall clock anyway.
      if (!job.daily) job.next = std::min(job.next, Clock::TimePoint(std::chrono::floor<seconds>(now) + job.interval));
      if (job.next > now) continue;
      std::list<Firing>::iterator node;
      try {
        node = firings_.emplace(firings_.end());
      } catch (const std::bad_alloc&) {
        errors.push_back(Error::Plain("start job: out of memory"));
        continue;  // still due: tried again at the next check
      }
      auto& firing = *node;
      try {
        // The thread needs the lock held here to mark itself done, so it
        // cannot finish before it is counted.
        firing.thread = std::thread([this, fn = job.fn, node] {
          (*fn)();
          std::lock_guard doneLock(mutex_);
          node->done = true;
          --running_;
        });
      } catch (const std::system_error& e) {
        firings_.erase(node);
        errors.push_back(Error::FromErrno(e.code().value(), "start job thread"));
        continue;  // still due: tried again at the next check
      } catch (const std::bad_alloc&) {
        firings_.erase(node);
        errors.push_back(Error::Plain("start job thread: out of memory"));
        continue;
      }
      ++running_;
      job.next = following(job, now);
    }
  }
  // Joined and reported outside the lock: a finishing firing and the error
  // handler may both need it.
  for (auto& firing : finished) firing.thread.join();
  if (onError_) {
    for (const auto& err : errors) onError_(err);
  }
}

Clock::TimePoint Scheduler::following(const Job& job, Clock::TimePoint now) const {
  if (!job.daily) return std::chrono::floor<seconds>(now) + job.interval;
  // Counted from the day of the firing that was due, so a check that came a
  // little late after midnight does not skip a day; after a longer gap (a
  // suspended machine) the missed days are not made up.
  auto next = NextDayLocalTime(job.next, job.timeOfDay);
  if (next && *next > now) return *next;
  return NextLocalTime(now, job.timeOfDay).value_or(now + std::chrono::hours(24));
}

}  // namespace util
