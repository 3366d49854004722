/*
 * Tests util::Scheduler and its time-of-day helpers against a ManualClock that the test moves
 * itself, so every check of the loop happens at a known instant. Jobs are added as interval or
 * daily jobs with tags, the loop runs after Start, and firings run alongside it; Running counts
 * firings still in progress, and settle waits until none remain before a Recorder is read or the
 * clock moves on. The fixture sets the time zone to Europe/Berlin so daily jobs and NextLocalTime
 * can be checked across daylight saving changes. Other tests cover rejected registrations, removal
 * by tag, changes made from inside a firing, Stop, and adds and removes racing the checks.
 */
#include "util/scheduler.hpp"

#include "support/manualclock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::LocalTime;
using testsupport::ManualClock;
using TimePoint = util::Clock::TimePoint;

// "YYYY-MM-DD HH:MM:SS" in local time, with ".mmm" when not a whole second.
std::string localText(TimePoint at) {
  // The conversion goes through system_clock, so the text reflects util::Clock's time point as a
  // system time.
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm fields{};
  // localtime_r uses the TZ the fixture set, so the text is Berlin local time.
  localtime_r(&t, &fields);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
  // The part below the second, for example 12:00:01.800 gives 800 and the suffix ".800".
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(at - std::chrono::floor<std::chrono::seconds>(at));
  // Whole seconds get no ".000", so expected times for second-aligned firings are written plainly.
  if (millis.count() == 0) return text;
  char withMillis[40];
  std::snprintf(withMillis, sizeof withMillis, "%s.%03d", text, static_cast<int>(millis.count()));
  return withMillis;
}

// The local times at which a job fired, read from the clock inside the firing.
class Recorder {
 public:
  // Keeps a reference, so the clock must outlive the Recorder.
  explicit Recorder(const util::Clock& clock) : clock_(clock) {}

  util::Scheduler::Function Job() {
    // The job captures this Recorder, and firings append from scheduler threads, hence the mutex
    // shared with Times.
    return [this] {
      std::lock_guard lock(mutex_);
      times_.push_back(localText(clock_.Now()));
    };
  }
  // Returns a copy taken under the lock, so the caller can compare it while firings go on.
  std::vector<std::string> Times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  const util::Clock& clock_;
  mutable std::mutex mutex_;
  std::vector<std::string> times_;
};

// Waits until every firing started so far has returned, so a test reads
// their records before moving the clock again.
void settle(const util::Scheduler& scheduler) {
  // Polls up to 30000 times at 1 ms, about 30 seconds, then fails; the ASSERT ends only settle,
  // not the calling test.
  for (int i = 0; i < 30000 && scheduler.Running() > 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(scheduler.Running(), 0u);
}

// Moves the clock in steps of `step` until `until`, letting the scheduler
// check and its firings finish after each step.
void runUntil(ManualClock& clock, util::Scheduler& scheduler, TimePoint until, util::Clock::Duration step) {
  // Stops once the clock is at or past until, so a step that does not divide the distance can
  // overshoot it.
  while (clock.Now() < until) {
    ASSERT_TRUE(clock.Step(step));
    settle(scheduler);
  }
}

// Setting TZ and then calling tzset makes later local-time conversions in this process use Berlin
// rules.
class SchedulerTest : public ::testing::Test {
 protected:
  // Berlin changes to summer time on 2024-03-31 (02:00 -> 03:00) and back on
  // 2024-10-27 (03:00 -> 02:00).
  void SetUp() override {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
};

TEST_F(SchedulerTest, TimeOfDayIsTwoDigitHoursMinutesAndSeconds) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Valid text has exactly two digits per field separated by colons, hours 0 to 23 and minutes and
  // seconds 0 to 59, with no sign, extra text or missing field.
  for (const Case& c : {Case{"00:00:00", true}, Case{"23:59:59", true}, Case{"07:05:09", true}, Case{"24:00:00", false},
                        Case{"12:60:00", false}, Case{"12:00:60", false}, Case{"1:00:00", false}, Case{"12:00", false},
                        Case{"12-00-00", false}, Case{"12:00:00 ", false}, Case{"", false}, Case{"+1:00:00", false},
                        Case{"a1:00:00", false}}) {
    auto parsed = util::ParseTimeOfDay(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
  }
  auto parsed = util::ParseTimeOfDay("07:05:09");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->hour, 7);
  EXPECT_EQ(parsed->minute, 5);
  EXPECT_EQ(parsed->second, 9);
}

TEST_F(SchedulerTest, NextLocalTimeIsStrictlyLaterAndFollowsTheWallClock) {
  struct Case {
    TimePoint after;
    const char* time;
    const char* next;
  };
  for (const Case& c : {
           // The result is strictly after the given instant: the same time of day goes to the next
           // day, half a second before midnight goes to the coming midnight, and the skipped 02:30
           // becomes 03:30.
           Case{LocalTime(2024, 6, 1, 12, 0, 0), "13:00:00", "2024-06-01 13:00:00"},
           Case{LocalTime(2024, 6, 1, 12, 0, 0), "12:00:00", "2024-06-02 12:00:00"},
           Case{LocalTime(2024, 6, 1, 23, 59, 59) + 500ms, "00:00:00", "2024-06-02 00:00:00"},
           Case{LocalTime(2024, 12, 31, 0, 0, 1), "00:00:00", "2025-01-01 00:00:00"},
           // The day of the change to summer time has no 02:30.
           Case{LocalTime(2024, 3, 31, 1, 0, 0), "02:30:00", "2024-03-31 03:30:00"},
           Case{LocalTime(2024, 3, 31, 1, 0, 0), "12:00:00", "2024-03-31 12:00:00"},
       }) {
    auto parsed = util::ParseTimeOfDay(c.time);
    ASSERT_TRUE(parsed);
    auto next = util::NextLocalTime(c.after, *parsed);
    ASSERT_TRUE(next);
    EXPECT_EQ(localText(*next), c.next) << localText(c.after) << " " << c.time;
  }
}

TEST_F(SchedulerTest, RegistrationsThatCannotBeCarriedOutFail) {
  ManualClock clock(LocalTime(2024, 6, 1, 12, 0, 0));
  util::Scheduler scheduler(clock);
  // INT_MAX minutes is 128,849,018,820 seconds; the test expects it rejected like zero and
  // negative intervals.
  for (auto interval : {0s, -300s, std::chrono::seconds(std::chrono::minutes(INT_MAX))}) {
    auto added = scheduler.AddInterval(interval, {"probe"}, [] {});
    EXPECT_FALSE(added) << interval.count();
  }
  auto zero = scheduler.AddInterval(0min, {"probe"}, [] {});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), "interval must be > 0");

  auto badTime = scheduler.AddDaily("24:00:00", {"restart"}, [] {});
  ASSERT_FALSE(badTime);
  EXPECT_EQ(badTime.error().Message(), "invalid time of day \"24:00:00\", want HH:MM:SS");

  // A null function is rejected as well.
  EXPECT_FALSE(scheduler.AddInterval(1min, {"probe"}, nullptr));

  // None of them left a job behind.
  for (const char* tag : {"probe", "restart"}) {
    auto removed = scheduler.RemoveByTag(tag);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().Message(), "no jobs found with given tag");
  }
}

TEST_F(SchedulerTest, IntervalJobFiresAtNextCheckThenIntervalAfterStartInWholeSeconds) {
  // The clock starts 300 ms past the second; the first check after 1.5 s is at 12:00:01.800 and
  // fires the job at once.
  ManualClock clock(LocalTime(2024, 6, 1, 12, 0, 0) + 300ms);
  util::Scheduler scheduler(clock);
  Recorder fired(clock);
  ASSERT_TRUE(scheduler.AddInterval(5min, {"probe"}, fired.Job()));
  ASSERT_TRUE(scheduler.Start());
  // Makes sure the loop has reached its wait on the clock before the test moves the clock.
  ASSERT_TRUE(clock.WaitForSleepers());

  // A late check: the firing starts at 12:00:01.800, the next is due at
  // 12:05:01 sharp.
  ASSERT_TRUE(clock.Step(1500ms));
  settle(scheduler);
  EXPECT_EQ(fired.Times(), std::vector<std::string>{"2024-06-01 12:00:01.800"});

  // The next firing is counted from the start truncated to whole seconds: 12:00:01 plus 5 minutes
  // is 12:05:01, so at 12:05:00.999 nothing fires yet.
  ASSERT_TRUE(clock.Step(LocalTime(2024, 6, 1, 12, 5, 0) + 999ms - clock.Now()));
  settle(scheduler);
  EXPECT_EQ(fired.Times().size(), 1u);

  ASSERT_TRUE(clock.Step(1ms));
  settle(scheduler);
  EXPECT_EQ(fired.Times(), (std::vector<std::string>{"2024-06-01 12:00:01.800", "2024-06-01 12:05:01"}));
}

// The daemon's start: the probe job fires at once, and the loop's checks
// that follow keep its pace from that firing.
TEST_F(SchedulerTest, CheckNowFiresAJobDueAtOnceWithoutWaitingForTheNextSecond) {
  ManualClock clock(LocalTime(2024, 6, 1, 12, 0, 0) + 300ms);
  util::Scheduler scheduler(clock);
  Recorder fired(clock);
  ASSERT_TRUE(scheduler.AddInterval(5min, {"probe"}, fired.Job()));
  ASSERT_TRUE(scheduler.AddDaily("00:00:00", {"restart"}, fired.Job()));
  ASSERT_TRUE(scheduler.Start());
  ASSERT_TRUE(clock.WaitForSleepers());

  // CheckNow runs a check without the clock moving: the interval job fires at 12:00:00.300, while
  // the midnight daily job is not due.
  scheduler.CheckNow();
  settle(scheduler);
  EXPECT_EQ(fired.Times(), std::vector<std::string>{"2024-06-01 12:00:00.300"});

  // Steps of 1 s from 12:00:00.300 land on .300; the last one below 12:04:59 leaves the clock at
  // 12:04:59.300 with no firing, and one more step reaches 12:05:00.300, the first check at or
  // after 12:05:00.
  runUntil(clock, scheduler, LocalTime(2024, 6, 1, 12, 4, 59), 1s);
  EXPECT_EQ(fired.Times().size(), 1u);
  runUntil(clock, scheduler, LocalTime(2024, 6, 1, 12, 5, 0), 1s);
  EXPECT_EQ(fired.Times(), (std::vector<std::string>{"2024-06-01 12:00:00.300", "2024-06-01 12:05:00.300"}));
}

TEST_F(SchedulerTest, SecondFiringStartsFiveMinutesAfterFirstEvenWhileFirstStillRuns) {
  ManualClock clock(LocalTime(2024, 6, 1, 12, 0, 0));
  util::Scheduler scheduler(clock);
  std::promise<void> release;
  // Every firing blocks on this shared future until release is set, so overlapping firings can be
  // observed.
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::vector<std::string> starts;
  ASSERT_TRUE(scheduler.AddInterval(5min, {"probe"}, [&] {
    {
      std::lock_guard lock(mutex);
      starts.push_back(localText(clock.Now()));
    }
    released.wait();
  }));
  ASSERT_TRUE(scheduler.Start());
  ASSERT_TRUE(clock.WaitForSleepers());

  // Each firing reads the clock when it starts, so the clock moves on only
  // once that has happened.
  auto startedCount = [&] {
    std::lock_guard lock(mutex);
    return starts.size();
  };
  // settle cannot be used while the firings block, since Running stays above zero; this waits on
  // the recorded starts instead.
  auto waitForStarts = [&](std::size_t count) {
    for (int i = 0; i < 30000 && startedCount() < count; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(startedCount(), count);
  };
  ASSERT_TRUE(clock.Step(1s));
  waitForStarts(1);
  // 300 more steps from 12:00:01 reach 12:05:01, five minutes after the first start.
  for (int second = 2; second <= 301; ++second) ASSERT_TRUE(clock.Step(1s));
  waitForStarts(2);
  // Both firings block until released, so both are running now.
  EXPECT_EQ(scheduler.Running(), 2u);
  release.set_value();
  settle(scheduler);
  // The lock is held to the end of the test while starts is read.
  std::lock_guard lock(mutex);
  EXPECT_EQ(starts, (std::vector<std::string>{"2024-06-01 12:00:01", "2024-06-01 12:05:01"}));
}

TEST_F(SchedulerTest, IntervalJobKeepsItsPaceWhenTheClockIsSetBack) {
  ManualClock clock(LocalTime(2024, 6, 1, 12, 0, 0));
  util::Scheduler scheduler(clock);
  Recorder fired(clock);
  ASSERT_TRUE(scheduler.AddInterval(5min, {"probe"}, fired.Job()));
  ASSERT_TRUE(scheduler.Start());
  ASSERT_TRUE(clock.WaitForSleepers());
  runUntil(clock, scheduler, LocalTime(2024, 6, 1, 12, 0, 1), 1s);

  // After a firing at 12:00:01 the wall clock is set back an hour; the expected firing at 11:05:01
  // shows the job neither fires at once nor waits for the wall clock to reach 12:05:01 again.
  clock.SetWall(LocalTime(2024, 6, 1, 11, 0, 0));
  runUntil(clock, scheduler, LocalTime(2024, 6, 1, 11, 5, 1), 1s);
  EXPECT_EQ(fired.Times(), (std::vector<std::string>{"2024-06-01 12:00:01", "2024-06-01 11:05:01"}));
}

TEST_F(SchedulerTest, DailyJobFiresOncePerLocalDayAcrossDaylightSavingChanges) {
  struct Case {
    TimePoint start;
    const char* time;
    std::vector<std::string> fired;
  };
  // The 23-hour and 25-hour days each still fire once at midnight, the skipped 02:30 fires at
  // 03:30, and the twice-shown 02:30 fires only once on 2024-10-27.
  const std::vector<Case> cases = {
      // A 23-hour day.
      {LocalTime(2024, 3, 30, 12, 0, 0), "00:00:00", {"2024-03-31 00:00:00", "2024-04-01 00:00:00"}},
      // A 25-hour day.
      {LocalTime(2024, 10, 26, 12, 0, 0), "00:00:00", {"2024-10-27 00:00:00", "2024-10-28 00:00:00"}},
      // A time the day skips, and one it shows twice.
      {LocalTime(2024, 3, 30, 12, 0, 0), "02:30:00", {"2024-03-31 03:30:00", "2024-04-01 02:30:00"}},
      {LocalTime(2024, 10, 26, 12, 0, 0), "02:30:00", {"2024-10-27 02:30:00", "2024-10-28 02:30:00"}},
  };
  for (const Case& c : cases) {
    ManualClock clock(c.start);
    util::Scheduler scheduler(clock);
    Recorder fired(clock);
    ASSERT_TRUE(scheduler.AddDaily(c.time, {"restart"}, fired.Job()));
    ASSERT_TRUE(scheduler.Start());
    ASSERT_TRUE(clock.WaitForSleepers());
    // Checks on every whole minute for two days.
    runUntil(clock, scheduler, c.start + 48h, 1min);
    EXPECT_EQ(fired.Times(), c.fired) << localText(c.start) << " " << c.time;
  }
}

TEST_F(SchedulerTest, RemovalByTagRemovesEveryJobBearingIt) {
  ManualClock clock(LocalTime(2024, 6, 1, 12, 0, 0));
  util::Scheduler scheduler(clock);
  Recorder a(clock);
  Recorder b(clock);
  ASSERT_TRUE(scheduler.AddInterval(1min, {"a", "shared"}, a.Job()));
  ASSERT_TRUE(scheduler.AddInterval(1min, {"b", "shared"}, b.Job()));

  auto missing = scheduler.RemoveByTag("missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no jobs found with given tag");

  // Removing "a" takes only the first job; the second removal fails because nothing with that tag
  // remains.
  ASSERT_TRUE(scheduler.RemoveByTag("a"));
  EXPECT_FALSE(scheduler.RemoveByTag("a"));
  ASSERT_TRUE(scheduler.Start());
  ASSERT_TRUE(clock.WaitForSleepers());
  runUntil(clock, scheduler, LocalTime(2024, 6, 1, 12, 0, 1), 1s);
  EXPECT_TRUE(a.Times().empty());
  EXPECT_EQ(b.Times().size(), 1u);

  // "shared" takes the second job too, so removing "b" afterwards fails and no further firing of b
  // happens up to 12:05, though its 1-minute interval would have given several.
  ASSERT_TRUE(scheduler.RemoveByTag("shared"));
  EXPECT_FALSE(scheduler.RemoveByTag("b"));
  runUntil(clock, scheduler, LocalTime(2024, 6, 1, 12, 5, 0), 1s);
  EXPECT_EQ(b.Times().size(), 1u);
}

// The daemon's midnight restart: a daily job replaces the probe job from
// inside its own firing.
TEST_F(SchedulerTest, JobReplacesAnotherJobFromInsideItsFiring) {
  // From 23:58:30 in 1 s steps, the old job fires at 23:58:31 and 23:59:31, and the 90th step
  // lands exactly on midnight for the daily job.
  ManualClock clock(LocalTime(2024, 6, 1, 23, 58, 30));
  util::Scheduler scheduler(clock);
  Recorder oldProbe(clock);
  Recorder newProbe(clock);
  std::atomic<bool> removed = false;
  std::atomic<bool> added = false;
  ASSERT_TRUE(scheduler.AddInterval(1min, {"rvxJob"}, oldProbe.Job()));
  // The firing removes and adds jobs through the same scheduler that is running it; the results go
  // into atomics because the test thread reads them.
  ASSERT_TRUE(scheduler.AddDaily("00:00:00", {"restartJob"}, [&] {
    removed = scheduler.RemoveByTag("rvxJob").has_value();
    added = scheduler.AddInterval(1min, {"rvxJob"}, newProbe.Job()).has_value();
  }));
  ASSERT_TRUE(scheduler.Start());
  ASSERT_TRUE(clock.WaitForSleepers());

  runUntil(clock, scheduler, LocalTime(2024, 6, 2, 0, 1, 30), 1s);
  EXPECT_TRUE(removed);
  EXPECT_TRUE(added);
  EXPECT_EQ(oldProbe.Times(), (std::vector<std::string>{"2024-06-01 23:58:31", "2024-06-01 23:59:31"}));
  // The new job fires at the first check after it was added, 00:00:01, then one minute later; the
  // old job's 00:00:31 firing never happens.
  EXPECT_EQ(newProbe.Times(), (std::vector<std::string>{"2024-06-02 00:00:01", "2024-06-02 00:01:01"}));
}

TEST_F(SchedulerTest, StopInterruptsTheWaitAndNothingFiresAfterIt) {
  ManualClock clock(LocalTime(2024, 6, 1, 12, 0, 0));
  util::Scheduler scheduler(clock);
  Recorder fired(clock);
  ASSERT_TRUE(scheduler.AddInterval(1min, {"probe"}, fired.Job()));
  ASSERT_TRUE(scheduler.Start());
  // A second Start fails while the loop runs.
  EXPECT_FALSE(scheduler.Start());
  ASSERT_TRUE(clock.WaitForSleepers());
  // The clock never reaches the loop's next check: only the stop request
  // can end its wait. Stop returns once the loop has ended, so an hour
  // passing afterwards has no loop left to fire in.
  scheduler.Stop();
  clock.Advance(1h);
  EXPECT_TRUE(fired.Times().empty());
  EXPECT_EQ(scheduler.Running(), 0u);
  // A second Stop on a stopped scheduler is accepted.
  scheduler.Stop();
}

TEST_F(SchedulerTest, StopWaitsForRunningFirings) {
  // Uses the real clock, so the first check comes within a second.
  util::Scheduler scheduler;  // the real clock: the first check comes within a second
  std::promise<void> started;
  std::atomic<bool> finished = false;
  ASSERT_TRUE(scheduler.AddInterval(1h, {"probe"}, [&] {
    started.set_value();
    std::this_thread::sleep_for(200ms);
    finished = true;
  }));
  ASSERT_TRUE(scheduler.Start());
  // Waiting for the firing to start makes Stop arrive during its 200 ms sleep, so finished being
  // true shows Stop waited for it.
  started.get_future().wait();
  scheduler.Stop();
  EXPECT_TRUE(finished);
  EXPECT_EQ(scheduler.Running(), 0u);
}

TEST_F(SchedulerTest, AddsAndRemovesRacingTheChecksAreSafe) {
  ManualClock clock(LocalTime(2024, 6, 1, 23, 59, 0));
  util::Scheduler scheduler(clock);
  // Each firing adds and removes an "inner" job, so the job list also changes from inside firings.
  std::atomic<int> firings = 0;
  // Every firing also changes the job list from inside.
  auto job = [&] {
    ++firings;
    (void)scheduler.AddInterval(1s, {"inner"}, [&] { ++firings; });
    (void)scheduler.RemoveByTag("inner");
  };
  ASSERT_TRUE(scheduler.AddDaily("00:00:00", {"daily"}, job));
  ASSERT_TRUE(scheduler.Start());

  std::atomic<bool> done = false;
  // Moves the clock in 1 s steps as fast as it can until done, so checks run throughout the
  // mutations; starting at 23:59:00 the daily job is due after 60 steps.
  std::thread ticker([&] {
    while (!done) (void)clock.Step(1s);
  });
  std::atomic<int> failedRemovals = 0;
  std::vector<std::thread> mutators;
  // Four threads each add 300 jobs under their own unique tag, alternating interval and daily
  // jobs, then remove them; every add and every removal must succeed.
  for (int worker = 0; worker < 4; ++worker) {
    mutators.emplace_back([&, worker] {
      for (int i = 0; i < 300; ++i) {
        std::string tag = "w" + std::to_string(worker) + "-" + std::to_string(i);
        bool added = i % 2 == 0 ? scheduler.AddInterval(1s, {tag, "all"}, job).has_value()
                                : scheduler.AddDaily("23:30:00", {tag, "all"}, job).has_value();
        std::this_thread::sleep_for(100us);
        if (!added || !scheduler.RemoveByTag(tag)) ++failedRemovals;
      }
    });
  }
  for (auto& mutator : mutators) mutator.join();
  // Let the checks catch up with jobs that stay in the list for a while.
  ASSERT_TRUE(scheduler.AddInterval(1s, {"all"}, job));
  while (firings == 0) std::this_thread::yield();
  done = true;
  ticker.join();
  scheduler.Stop();
  EXPECT_EQ(failedRemovals, 0);
  EXPECT_EQ(scheduler.Running(), 0u);
  // The job added at 676 is still present, so removal by "all" succeeds.
  EXPECT_TRUE(scheduler.RemoveByTag("all"));
}

}  // namespace
