#include "scanner/jobs.hpp"

#include "common/helpers.hpp"
#include "support/domainsscript.hpp"
#include "support/eventually.hpp"
#include "support/manualclock.hpp"
#include "support/processes.hpp"
#include "support/tempdir.hpp"
#include "vars/vars.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testsupport::LocalTime;
using testsupport::ManualClock;

// Stands in for the probe run: records what each run was given, takes the
// run off the counter as the real run does, and can hold the first run until
// the test lets it end.
class FakeRuns {
 public:
  struct Call {
    std::string dbPath;
    nanoseconds window;
    nanoseconds timeout;
    std::int64_t workers;
  };

  explicit FakeRuns(bool holdFirst = false, std::string error = "") : holding_(holdFirst), error_(std::move(error)) {}
  ~FakeRuns() { Release(); }

  scanner::PingFunc Func() {
    return [this](probe::RunCounter& counter, nanoseconds window, nanoseconds timeout, std::int64_t workers,
                  const std::string& dbPath) -> util::Expected<void> {
      std::unique_lock lock(mutex_);
      calls_.push_back({dbPath, window, timeout, workers});
      changed_.notify_all();
      if (calls_.size() == 1) changed_.wait_for(lock, 30s, [this] { return !holding_; });
      counter.Done();
      if (!error_.empty()) return util::Unexpected(util::Error::New(error_));
      return {};
    };
  }

  void Release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }

  bool WaitForCalls(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return calls_.size() >= n; });
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_;
  std::string error_;
  std::vector<Call> calls_;
};

class Lines {
 public:
  std::function<void(std::string_view)> Func() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Get() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

void writeConfig(std::int64_t interval, std::int64_t connections, std::int64_t timeout) {
  testsupport::WriteFile(
      vars::ConfigPath,
      fmt::format(R"({{"ping_interval":{},"ping_connections":{},"ping_timeout":{}}})", interval, connections, timeout));
}

class JobsTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::ResetRoot();
    testsupport::WriteFile(list_, "http://127.0.0.1:1/\n");
    testsupport::InstallDomainsScript(list_, runLog_, failFlag_);
    writeConfig(1, 3, 2);
  }

  int scriptRuns() const { return testsupport::CountLines(runLog_); }
  void failScript(bool fail) {
    if (fail) {
      testsupport::WriteFile(failFlag_, "");
    } else {
      std::filesystem::remove(failFlag_);
    }
  }

  testsupport::TempDir dir_;
  const std::string list_ = dir_.File("list.csv");
  const std::string runLog_ = dir_.File("script-runs");
  const std::string failFlag_ = dir_.File("fail");
};

TEST_F(JobsTest, MidnightRestartLetsTheOldDaysRunFinishThenStartsTheNewDayWithFreshSettings) {
  ManualClock clock(LocalTime(2030, 6, 15, 23, 59, 30));
  FakeRuns runs(/*holdFirst=*/true);
  Lines lines;
  scanner::Context ctx(clock, runs.Func(), lines.Func());
  probe::RunCounter counter;
  auto scheduler = scanner::rvxScheduler(ctx, counter, "rvxJob", "restartJob");
  ASSERT_TRUE(scheduler) << scheduler.error().Message();
  EXPECT_EQ(scriptRuns(), 1);

  ASSERT_TRUE(clock.WaitForSleepers());
  ASSERT_TRUE(clock.Step(1s));  // 23:59:31: the first firing, held until released
  ASSERT_TRUE(runs.WaitForCalls(1));

  // Changed during the day: only the new day's probe job may take it.
  writeConfig(2, 7, 3);
  for (int i = 0; i < 29; ++i) ASSERT_TRUE(clock.Step(1s));  // 00:00:00: the restart fires
  // The restart job waits for the old day's run; one that did not would run
  // the script and register a job that one of these checks fires.
  ASSERT_TRUE(testsupport::Eventually([&] { return counter.Waiting() == 1; }));
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(clock.Step(1s));  // 00:00:30
  EXPECT_EQ(runs.Calls().size(), 1u);
  EXPECT_EQ(scriptRuns(), 1);

  runs.Release();
  ASSERT_TRUE(testsupport::Eventually([&] { return (*scheduler)->Running() == 0; }));
  EXPECT_EQ(scriptRuns(), 2);
  ASSERT_TRUE(clock.Step(1s));  // 00:00:31: the new job's first firing, and the old one's had it stayed
  ASSERT_TRUE(runs.WaitForCalls(2));
  // The old job would fire again at 00:01:31, the new one next at 00:02:31.
  for (int i = 0; i < 119; ++i) ASSERT_TRUE(clock.Step(1s));
  ASSERT_TRUE(testsupport::Eventually([&] { return (*scheduler)->Running() == 0; }));

  auto calls = runs.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].dbPath, vars::DataDir + "rvx-db-2030-06-15.sqlite");
  EXPECT_EQ(calls[0].window, 60s);
  EXPECT_EQ(calls[0].timeout, 2s);
  EXPECT_EQ(calls[0].workers, 3);
  EXPECT_EQ(calls[1].dbPath, vars::DataDir + "rvx-db-2030-06-16.sqlite");
  EXPECT_EQ(calls[1].window, 120s);
  EXPECT_EQ(calls[1].timeout, 3s);
  EXPECT_EQ(calls[1].workers, 7);
  EXPECT_TRUE(lines.Get().empty());
}

TEST_F(JobsTest, ClockJumpingForwardOverMidnightFilesNoRunInTheOldDay) {
  // The probe job's next firing (00:00:30) and the restart (00:00:00) fall
  // due in the same check.
  ManualClock clock(LocalTime(2030, 6, 15, 23, 59, 30));
  FakeRuns runs;
  Lines lines;
  scanner::Context ctx(clock, runs.Func(), lines.Func());
  probe::RunCounter counter;
  auto scheduler = scanner::rvxScheduler(ctx, counter, "rvxJob", "restartJob");
  ASSERT_TRUE(scheduler) << scheduler.error().Message();
  ASSERT_TRUE(clock.WaitForSleepers());
  ASSERT_TRUE(clock.Step(1s));
  ASSERT_TRUE(runs.WaitForCalls(1));
  ASSERT_TRUE(clock.Step(5min));  // 00:04:31
  ASSERT_TRUE(testsupport::Eventually([&] { return (*scheduler)->Running() == 0 && scriptRuns() == 2; }));
  ASSERT_TRUE(clock.Step(1s));  // the new job's first firing
  ASSERT_TRUE(runs.WaitForCalls(2));
  ASSERT_TRUE(testsupport::Eventually([&] { return (*scheduler)->Running() == 0; }));

  const auto calls = runs.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].dbPath, vars::DataDir + "rvx-db-2030-06-15.sqlite");
  EXPECT_EQ(calls[1].dbPath, vars::DataDir + "rvx-db-2030-06-16.sqlite");
  EXPECT_TRUE(lines.Get().empty());
}

// The script's own note (where it looked when it found no site) is the
// administrator's only clue to an empty list: it is said once, at the start.
TEST_F(JobsTest, TheURLListScriptsNoteIsSaidOnceAtTheStart) {
  const std::string note = "get_domains.py: no site found in 0 web-server files; looked in /etc/nginx/conf.d/*.conf";
  testsupport::WriteFile(vars::GetDomainsScriptPath,
                         "#!/bin/sh\necho '" + note + "' >&2\n: > '" + vars::DomainsPath + "'\n");
  ManualClock clock(LocalTime(2030, 6, 15, 12, 0, 0));
  FakeRuns runs;
  Lines lines;
  scanner::Context ctx(clock, runs.Func(), lines.Func());
  probe::RunCounter counter;
  auto scheduler = scanner::rvxScheduler(ctx, counter, "rvxJob", "restartJob");
  ASSERT_TRUE(scheduler) << scheduler.error().Message();
  ASSERT_TRUE(clock.WaitForSleepers());
  ASSERT_TRUE(clock.Step(1s));
  ASSERT_TRUE(runs.WaitForCalls(1));
  EXPECT_EQ(lines.Get(), std::vector<std::string>{note});
}

TEST_F(JobsTest, FailedRegistrationAtMidnightIsPrintedOnceAndRetriedEveryMinuteUntilItRegisters) {
  ManualClock clock(LocalTime(2030, 6, 15, 23, 59, 58));
  FakeRuns runs;
  Lines lines;
  scanner::Context ctx(clock, runs.Func(), lines.Func());
  probe::RunCounter counter;
  auto scheduler = scanner::rvxScheduler(ctx, counter, "rvxJob", "restartJob");
  ASSERT_TRUE(scheduler) << scheduler.error().Message();
  ASSERT_TRUE(clock.WaitForSleepers());
  ASSERT_TRUE(clock.Step(1s));  // 23:59:59: first run
  ASSERT_TRUE(runs.WaitForCalls(1));

  failScript(true);
  ASSERT_TRUE(clock.Step(1s));  // 00:00:00 on the 16th: the restart cannot register
  ASSERT_TRUE(testsupport::Eventually([&] { return lines.Get().size() == 1 && (*scheduler)->Running() == 0; }));
  EXPECT_EQ(lines.Get()[0],
            "ERROR: Init error - the URL-list script " + vars::GetDomainsScriptPath + " failed: exit status 1");
  EXPECT_EQ(scriptRuns(), 2);

  // Tried again a minute after the retries' first check (00:01:01), failing
  // without a word; then the fault goes.
  for (int i = 0; i < 61; ++i) ASSERT_TRUE(clock.Step(1s));
  ASSERT_TRUE(testsupport::Eventually([&] { return scriptRuns() == 3 && (*scheduler)->Running() == 0; }));
  failScript(false);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(clock.Step(1s));  // 00:02:01: registered
  ASSERT_TRUE(testsupport::Eventually([&] { return scriptRuns() == 4 && (*scheduler)->Running() == 0; }));
  ASSERT_TRUE(clock.Step(1s));
  ASSERT_TRUE(runs.WaitForCalls(2));
  EXPECT_EQ(runs.Calls()[1].dbPath, vars::DataDir + "rvx-db-2030-06-16.sqlite");

  // No further tries: the script runs again only at the next midnight.
  for (int i = 0; i < 180; ++i) ASSERT_TRUE(clock.Step(1s));
  ASSERT_TRUE(testsupport::Eventually([&] { return (*scheduler)->Running() == 0; }));
  EXPECT_EQ(scriptRuns(), 4);
  EXPECT_EQ(lines.Get().size(), 1u);
}

// A stop at midnight, while the restart job waits for the old day's run or
// for a URL-list script that hangs: the wait ends, the script is killed, no
// new job comes, no firing starts a run and nothing is reported.
TEST_F(JobsTest, StopAtMidnightEndsTheRestartsWaitAndRegistersNoNewJob) {
  enum class Held { Run, Script };
  for (const Held held : {Held::Run, Held::Script}) {
    SCOPED_TRACE(held == Held::Run ? "the old day's run" : "the URL-list script");
    SetUp();
    std::filesystem::remove(runLog_);
    const std::string hold = dir_.File("hold");
    if (held == Held::Script) testsupport::InstallDomainsScript(list_, runLog_, failFlag_, hold);
    ManualClock clock(LocalTime(2030, 6, 15, 23, 59, 58));
    FakeRuns runs(/*holdFirst=*/held == Held::Run);
    Lines lines;
    scanner::Context ctx(clock, runs.Func(), lines.Func());
    probe::RunCounter counter;
    auto scheduler = scanner::rvxScheduler(ctx, counter, "rvxJob", "restartJob");
    ASSERT_TRUE(scheduler) << scheduler.error().Message();
    if (held == Held::Script) testsupport::WriteFile(hold, "");
    ASSERT_TRUE(clock.WaitForSleepers());
    ASSERT_TRUE(clock.Step(1s));
    ASSERT_TRUE(runs.WaitForCalls(1));
    ASSERT_TRUE(clock.Step(1s));  // midnight
    std::string script;
    if (held == Held::Run) {
      ASSERT_TRUE(testsupport::Eventually([&] { return counter.Waiting() == 1; }));
    } else {
      ASSERT_TRUE(testsupport::Eventually([&] { return !(script = testsupport::ReadFile(hold)).empty(); }));
    }

    ctx.BeginStop();
    runs.Release();
    ASSERT_TRUE(testsupport::Eventually([&] { return (*scheduler)->Running() == 0; }, 10s));
    if (held == Held::Script) {
      EXPECT_TRUE(testsupport::Eventually([&] { return testsupport::ProcessEnded(std::stoi(script)); }, 10s));
    }
    // Whether the restart job had removed the old job before the stop or
    // not, no new job comes and no firing starts a run.
    for (int i = 0; i < 70; ++i) ASSERT_TRUE(clock.Step(1s));
    ASSERT_TRUE(testsupport::Eventually([&] { return (*scheduler)->Running() == 0; }));
    EXPECT_EQ(scriptRuns(), held == Held::Run ? 1 : 2);
    EXPECT_EQ(runs.Calls().size(), 1u);
    EXPECT_EQ(counter.Count(), 0);
    EXPECT_TRUE(lines.Get().empty());
    (*scheduler)->Stop();
  }
}

TEST_F(JobsTest, ProbeJobRefusesAnIntervalWithoutAMeaningfulSchedule) {
  struct Case {
    std::int64_t interval;
    std::string error;
  };
  const std::string refused = "the configuration " + vars::ConfigPath + " is refused: ";
  const Case cases[] = {
      {0, refused + "ping_interval must be at least 1 minute, got 0"},
      {-5, refused + "ping_interval must be at least 1 minute, got -5"},
      {60'000'000, "the probe job could not be registered: interval must be at most 100 years"},
      {std::numeric_limits<std::int64_t>::max(), refused + "ping_interval 9223372036854775807 minutes is too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    writeConfig(c.interval, 3, 2);
    ManualClock clock(LocalTime(2030, 6, 15, 12, 0, 0));
    FakeRuns runs;
    Lines lines;
    scanner::Context ctx(clock, runs.Func(), lines.Func());
    probe::RunCounter counter;
    util::Scheduler scheduler(clock);
    auto added = scanner::addRvxJob(ctx, counter, scheduler, "rvxJob", "restartJob");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().Message(), c.error);
    EXPECT_FALSE(scheduler.RemoveByTag("rvxJob"));
  }
}

TEST_F(JobsTest, StartFailsNamingTheUrlListScriptAndWhyItFailed) {
  testsupport::WriteFile(failFlag_,
                         "Traceback (most recent call last):\nOSError: [Errno 28] No space left on device\n");
  ManualClock clock(LocalTime(2030, 6, 15, 12, 0, 0));
  FakeRuns runs;
  Lines lines;
  scanner::Context ctx(clock, runs.Func(), lines.Func());
  probe::RunCounter counter;
  auto scheduler = scanner::rvxScheduler(ctx, counter, "rvxJob", "restartJob");
  ASSERT_FALSE(scheduler);
  EXPECT_EQ(scheduler.error().Message(), "the URL-list script " + vars::GetDomainsScriptPath +
                                             " failed: exit status 1: OSError: [Errno 28] No space left on device");
  EXPECT_EQ(scriptRuns(), 1);
}

TEST_F(JobsTest, FiringHandsTheConfiguredValuesToTheRunAndPrintsItsError) {
  struct Case {
    api::RVXConfig config;
    nanoseconds window;
    nanoseconds timeout;
  };
  const Case cases[] = {
      {{5, 3, 10, 4, ""}, 300s, 10s},
      {{1, 0, 0, 4, ""}, 60s, 0s},
      // Time-outs beyond what nanoseconds hold are held at the ends of the range.
      {{1, 2, std::numeric_limits<std::int64_t>::max(), 4, ""}, 60s, nanoseconds::max()},
      {{1, 2, std::numeric_limits<std::int64_t>::min(), 4, ""}, 60s, nanoseconds::min()},
  };
  for (const Case& c : cases) {
    ManualClock clock(LocalTime(2030, 6, 15, 12, 0, 0));
    FakeRuns runs(false, "database is locked");
    Lines lines;
    scanner::Context ctx(clock, runs.Func(), lines.Func());
    probe::RunCounter counter;
    scanner::rvxFunc(ctx, counter, c.config, "/some/day.sqlite");
    ASSERT_EQ(runs.Calls().size(), 1u);
    const auto call = runs.Calls()[0];
    EXPECT_EQ(call.dbPath, "/some/day.sqlite");
    EXPECT_EQ(call.window, c.window);
    EXPECT_EQ(call.timeout, c.timeout);
    EXPECT_EQ(call.workers, c.config.PingConnections);
    EXPECT_EQ(counter.Count(), 0);
    EXPECT_EQ(lines.Get(), std::vector<std::string>{"ERROR: Pinger error - database is locked"});
  }
}

TEST_F(JobsTest, FiringAfterTheStopStartsNoRun) {
  ManualClock clock(LocalTime(2030, 6, 15, 12, 0, 0));
  FakeRuns runs;
  Lines lines;
  scanner::Context ctx(clock, runs.Func(), lines.Func());
  probe::RunCounter counter;
  ctx.BeginStop();
  scanner::rvxFunc(ctx, counter, {1, 2, 3, 4, ""}, "/some/day.sqlite");
  EXPECT_TRUE(runs.Calls().empty());
  EXPECT_EQ(counter.Count(), 0);
}

}  // namespace
