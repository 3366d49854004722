// The built daemon under the test root: real lock file, real URL-list script
// run, real probes of loopback sites, real day stores, real signals.

#include "common/helpers.hpp"
#include "dbservice/insight.hpp"
#include "e2e/daystore.hpp"
#include "e2e/scannerprocess.hpp"
#include "support/domainsscript.hpp"
#include "support/eventually.hpp"
#include "support/httpd.hpp"
#include "support/lockholder.hpp"
#include "support/processes.hpp"
#include "support/program.hpp"
#include "support/tempdir.hpp"
#include "util/filelock.hpp"
#include "vars/vars.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::DescribeStatus;
using e2e::ReadStore;
using e2e::ScannerProcess;
using e2e::StoreRow;
using e2e::TotalOutcomes;
using testsupport::Eventually;

std::string joinLines(const std::vector<std::string>& urls) {
  std::string text;
  for (const std::string& url : urls) text += url + "\n";
  return text;
}

// The day stores in the data directory.
std::vector<std::string> storeFiles() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(vars::DataDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("rvx-db-")) names.push_back(name);
  }
  return names;
}

bool lockHeldElsewhere() {
  auto lock = util::FileLock::TryAcquire(vars::LockPath);
  return lock && lock->Busy();
}

bool exitedZero(const std::optional<int>& status) { return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0; }

class ScannerTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::ResetRoot();
    testsupport::InstallDomainsScript(list_, runLog_, failFlag_);
    writeConfig(1, 4, 2);
    ASSERT_TRUE(site_.Started());
  }

  static void writeConfig(int interval, int connections, int timeout) {
    testsupport::WriteFile(vars::ConfigPath,
                           fmt::format(R"({{"ping_interval":{},"ping_connections":{},"ping_timeout":{}}})", interval,
                                       connections, timeout));
  }

  void writeList(const std::vector<std::string>& urls) { testsupport::WriteFile(list_, joinLines(urls)); }

  // `n` distinct loopback URLs: mostly quick answers of several kinds, with
  // slow sites spread through the list so that a run lasts a few seconds.
  std::vector<std::string> mixedList(int n) const {
    const int refused = testsupport::RefusedPort();
    std::vector<std::string> urls;
    for (int i = 0; i < n; ++i) {
      if (i % 100 == 7) {
        urls.push_back(site_.Url(fmt::format("/sleep-head/3000?i={}", i)));  // beyond the time-out: 408
      } else if (i % 25 == 0) {
        urls.push_back(site_.Url(fmt::format("/sleep-head/500?i={}", i)));
      } else if (i % 10 == 1) {
        urls.push_back(fmt::format("http://127.0.0.1:{}/?i={}", refused, i));
      } else if (i % 10 == 2) {
        urls.push_back(site_.Url(fmt::format("/status/404?i={}", i)));
      } else {
        urls.push_back(site_.Url(fmt::format("/status/200?i={}", i)));
      }
    }
    return urls;
  }

  // The store holds each of `urls` once, with exactly `runs` outcomes each.
  static void expectEveryUrlCounted(const std::string& store, const std::vector<std::string>& urls, int runs) {
    const auto rows = ReadStore(store);
    ASSERT_EQ(rows.size(), urls.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].url, urls[i]);
      EXPECT_EQ(rows[i].Outcomes(), runs) << rows[i].url;
    }
  }

  testsupport::SiteServer site_;
  testsupport::TempDir dir_;
  const std::string list_ = dir_.File("list.csv");
  const std::string runLog_ = dir_.File("script-runs");
  const std::string failFlag_ = dir_.File("fail");
};

TEST_F(ScannerTest, VersionAndHelpAreAnsweredWithoutStartingTheDaemon) {
  const auto version = testsupport::RunProgram(RVX_SCANNER_PATH, {"rvx_scanner", "--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.out, std::string("rvx_scanner ") + vars::kVersion + "\n");
  const auto help = testsupport::RunProgram(RVX_SCANNER_PATH, {"rvx_scanner", "--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_TRUE(help.out.starts_with("usage: rvx_scanner")) << help.out;
  // Neither took the lock, ran the URL-list script or made a store.
  EXPECT_FALSE(fs::exists(common::GetDBPath(false)));
  EXPECT_EQ(testsupport::CountLines(runLog_), 0);
}

TEST_F(ScannerTest, SecondInstanceEndsSilentlyAfterItsShortLockRetryWhileTheFirstRuns) {
  writeList({site_.Url("/status/200")});
  ScannerProcess first;
  ASSERT_TRUE(first.Started());
  // Probing: past its start-up, and with the signal subscription of its stop.
  ASSERT_TRUE(Eventually([&] { return !site_.Requests().empty(); }));
  ASSERT_TRUE(lockHeldElsewhere());

  ScannerProcess second;
  auto status = second.Wait(10s);
  EXPECT_TRUE(exitedZero(status)) << DescribeStatus(status);
  EXPECT_EQ(second.Stdout(), "");
  EXPECT_EQ(second.Stderr(), "");
  EXPECT_EQ(testsupport::CountLines(runLog_), 1);

  EXPECT_TRUE(first.Running());
  first.Signal(SIGTERM);
  status = first.Wait(30s);
  EXPECT_TRUE(exitedZero(status)) << DescribeStatus(status);
  EXPECT_FALSE(lockHeldElsewhere());
}

TEST_F(ScannerTest, LockHeldForAMomentByAnotherProcessIsWaitedForAndTheDaemonStarts) {
  // The CLI's status probe takes the lock for a moment; a daemon starting then
  // must not end as if another daemon ran.
  writeList({site_.Url("/status/200")});
  std::optional<testsupport::LockHolder> probe(std::in_place, vars::LockPath, true);
  ASSERT_TRUE(probe->Ready());
  ScannerProcess scanner;
  ASSERT_TRUE(scanner.Started());
  std::this_thread::sleep_for(1s);
  probe.reset();

  ASSERT_TRUE(Eventually([&] { return !site_.Requests().empty(); })) << scanner.Stdout();
  EXPECT_TRUE(scanner.Running());
  EXPECT_TRUE(lockHeldElsewhere());
  scanner.Signal(SIGTERM);
  const auto status = scanner.Wait(30s);
  EXPECT_TRUE(exitedZero(status)) << DescribeStatus(status);
  EXPECT_EQ(scanner.Stdout(), "");
}

TEST_F(ScannerTest, SigtermAtAnyMomentLeavesEveryListRecordCountedExactlyOnce) {
  struct Moment {
    const char* name;
    // SIGTERM once the sites have seen this many requests; 0 waits for the
    // first run to have finished, so the signal comes between two runs.
    std::size_t requests;
  };
  const Moment moments[] = {
      {"first probe", 1}, {"early in the list", 40}, {"late in the list", 160}, {"between runs", 0}};
  const auto urls = mixedList(200);
  const std::string store = common::GetDBPath(false);
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.name);
    testsupport::ResetRoot();
    testsupport::InstallDomainsScript(list_, runLog_, failFlag_);
    writeConfig(1, 4, 2);
    writeList(urls);
    const std::size_t before = site_.Requests().size();

    ScannerProcess scanner;
    ASSERT_TRUE(scanner.Started());
    if (moment.requests > 0) {
      ASSERT_TRUE(Eventually([&] { return site_.Requests().size() >= before + moment.requests; }));
    } else {
      const auto records = static_cast<std::int64_t>(urls.size());
      ASSERT_TRUE(Eventually([&] { return TotalOutcomes(ReadStore(store)) == records; }));
    }
    scanner.Signal(SIGTERM);
    auto status = scanner.Wait(30s);
    ASSERT_TRUE(exitedZero(status)) << DescribeStatus(status) << "\n" << scanner.Stdout() << scanner.Stderr();
    EXPECT_EQ(scanner.Stdout(), "");
    EXPECT_FALSE(lockHeldElsewhere());
    expectEveryUrlCounted(store, urls, 1);
    std::int64_t undone = 0;
    for (const StoreRow& row : ReadStore(store)) undone += row.undone;
    if (moment.requests > 0 && moment.requests < urls.size() / 2) {
      EXPECT_GT(undone, 0) << "the signal came too late to interrupt the run";
    }
    if (moment.requests == 0) {
      EXPECT_EQ(undone, 0);
    }
  }
}

TEST_F(ScannerTest, KillAtRandomMomentsLeavesAWholeStoreWithAtMostOneOutcomePerUrl) {
  // Quick answers of the three kinds whose updates differ (success, failure
  // with its kind and link, refused), so a kill lands inside any of them.
  const int refused = testsupport::RefusedPort();
  std::vector<std::string> urls;
  for (int i = 0; i < 300; ++i) {
    if (i % 3 == 1) {
      urls.push_back(site_.Url(fmt::format("/status/404?reason=Gone%20Fishing&i={}", i)));
    } else if (i % 7 == 2) {
      urls.push_back(fmt::format("http://127.0.0.1:{}/?i={}", refused, i));
    } else {
      urls.push_back(site_.Url(fmt::format("/status/200?i={}", i)));
    }
  }
  const std::string store = common::GetDBPath(false);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::int64_t> moment(1, static_cast<std::int64_t>(urls.size()) - 1);
  for (int kill = 0; kill < 3; ++kill) {
    const std::int64_t after = moment(random);
    SCOPED_TRACE(fmt::format("SIGKILL once {} outcomes were recorded", after));
    testsupport::ResetRoot();
    testsupport::InstallDomainsScript(list_, runLog_, failFlag_);
    writeConfig(1, 8, 2);
    writeList(urls);

    ScannerProcess scanner;
    ASSERT_TRUE(scanner.Started());
    std::int64_t seen = 0;
    ASSERT_TRUE(Eventually([&] { return (seen = TotalOutcomes(ReadStore(store))) >= after; }, 60s));
    scanner.Signal(SIGKILL);
    ASSERT_TRUE(scanner.Wait(30s).has_value());

    // Opened as the next run opens it: recovering the write-ahead log.
    EXPECT_EQ(e2e::IntegrityCheck(store), "ok");
    const auto rows = ReadStore(store);
    ASSERT_EQ(rows.size(), urls.size());
    for (const StoreRow& row : rows) EXPECT_LE(row.Outcomes(), 1) << row.url;
    // What was committed before the kill survives it.
    EXPECT_GE(TotalOutcomes(rows), seen);
    // Each outcome counts whole: its insight was committed with its counters.
    const auto insight = dbservice::ReadInsight(store);
    ASSERT_TRUE(insight) << insight.error().Message();
    for (const dbservice::SiteInsight& site : *insight) {
      std::int64_t hours = 0;
      for (const dbservice::HourCounts& hour : site.hours) hours += hour.successful + hour.failed;
      EXPECT_EQ(hours, site.successful + site.failed) << site.url;
    }
  }

  // The day goes on in the store the last kill left behind.
  ScannerProcess again;
  ASSERT_TRUE(again.Started());
  ASSERT_TRUE(Eventually(
      [&] {
        const auto rows = ReadStore(store);
        return std::all_of(rows.begin(), rows.end(), [](const StoreRow& row) { return row.Outcomes() >= 1; }) &&
               TotalOutcomes(rows) > static_cast<std::int64_t>(urls.size());
      },
      60s));
  again.Signal(SIGTERM);
  EXPECT_TRUE(exitedZero(again.Wait(30s)));
  EXPECT_EQ(e2e::IntegrityCheck(store), "ok");
  for (const StoreRow& row : ReadStore(store)) EXPECT_LE(row.Outcomes(), 2) << row.url;
}

TEST_F(ScannerTest, SigtermWhileTheUrlListScriptHangsAtStartUpEndsTheScriptAndIsAnOrderlyStop) {
  writeList({site_.Url("/status/200")});
  const std::string hold = dir_.File("hold");
  testsupport::WriteFile(hold, "");
  testsupport::InstallDomainsScript(list_, runLog_, failFlag_, hold);

  ScannerProcess scanner;
  ASSERT_TRUE(scanner.Started());
  std::string script;
  ASSERT_TRUE(Eventually([&] { return !(script = testsupport::ReadFile(hold)).empty(); }));
  ASSERT_TRUE(lockHeldElsewhere());
  scanner.Signal(SIGTERM);

  // The script never ends by itself: only the stop can end it.
  auto status = scanner.Wait(15s);
  ASSERT_TRUE(exitedZero(status)) << DescribeStatus(status) << "\n" << scanner.Stdout() << scanner.Stderr();
  EXPECT_EQ(scanner.Stdout(), "");
  EXPECT_FALSE(lockHeldElsewhere());
  EXPECT_TRUE(Eventually([&] { return testsupport::ProcessEnded(std::stoi(script)); }, 10s));
  EXPECT_TRUE(storeFiles().empty());
}

TEST_F(ScannerTest, StopSignalsRepeatedUntilTheDaemonHasEndedLeaveTheStopOrderly) {
  // Slow answers, so the stop waits for probes in flight.
  std::vector<std::string> urls;
  for (int i = 0; i < 20; ++i) urls.push_back(site_.Url(fmt::format("/sleep-head/1500?i={}", i)));
  writeList(urls);
  ScannerProcess scanner;
  ASSERT_TRUE(Eventually([&] { return !site_.Requests().empty(); }));

  std::optional<int> status;
  for (int i = 0; i < 1500 && !status; ++i) {
    scanner.Signal(i % 2 == 0 ? SIGTERM : SIGINT);
    status = scanner.Wait(10ms);
  }
  if (!status) status = scanner.Wait(30s);
  ASSERT_TRUE(exitedZero(status)) << DescribeStatus(status) << "\n" << scanner.Stdout() << scanner.Stderr();
  EXPECT_EQ(scanner.Stdout(), "");
  EXPECT_FALSE(lockHeldElsewhere());
}

// A start that fails ends with status 1, so that the service manager sees
// a failure and restarts the daemon, and says which step failed and why.
TEST_F(ScannerTest, FailedStartNamesTheStepEndsWithAFailureStatusAndTouchesNoStore) {
  writeList({site_.Url("/status/200")});
  const struct {
    const char* what;
    std::function<void()> fault;
    std::string message;
    int scriptRuns;
  } cases[] = {
      {"script fails", [&] { testsupport::WriteFile(failFlag_, "OSError: [Errno 28] No space left on device\n"); },
       "the URL-list script " + vars::GetDomainsScriptPath +
           " failed: exit status 1: OSError: [Errno 28] No space left on device",
       1},
      {"bad interval", [] { writeConfig(0, 4, 2); },
       "the configuration " + vars::ConfigPath + " is refused: ping_interval must be at least 1 minute, got 0", 0},
      // Last: its directory is a plain file, so the file cannot even be looked at.
      {"unreadable configuration",
       [] {
         const fs::path dir = fs::path(vars::ConfigPath).parent_path();
         fs::remove_all(dir);
         testsupport::WriteFile(dir.string(), "not a directory");
       },
       "the configuration " + vars::ConfigPath + " could not be read: Error check config", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(failFlag_);
    fs::remove(runLog_);
    writeConfig(1, 4, 2);
    c.fault();
    ScannerProcess scanner;
    auto status = scanner.Wait(30s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << DescribeStatus(status);
    EXPECT_EQ(scanner.Stdout(), "ERROR: Init error - " + c.message + "\n");
    EXPECT_EQ(testsupport::CountLines(runLog_), c.scriptRuns);
    EXPECT_TRUE(storeFiles().empty());
    EXPECT_FALSE(lockHeldElsewhere());
  }
}

TEST_F(ScannerTest, LockFileThatCannotBeCreatedIsReportedAndTheDaemonRunsAnyway) {
  // The lock's directory is a plain file, so the lock file cannot be made
  // even by root.
  const fs::path runDir = fs::path(vars::LockPath).parent_path();
  fs::remove_all(runDir);
  testsupport::WriteFile(runDir.string(), "not a directory");
  const std::vector<std::string> urls = {site_.Url("/status/200?a"), site_.Url("/status/500?b")};
  writeList(urls);

  ScannerProcess scanner;
  const std::string store = common::GetDBPath(false);
  ASSERT_TRUE(Eventually([&] { return TotalOutcomes(ReadStore(store)) == 2; }));
  scanner.Signal(SIGTERM);
  auto status = scanner.Wait(30s);
  EXPECT_TRUE(exitedZero(status)) << DescribeStatus(status);
  EXPECT_EQ(scanner.Stdout(), "ERROR: Lock error - open " + vars::LockPath + ": Not a directory\n");
  expectEveryUrlCounted(store, urls, 1);
}

// A sanitizer reserves terabytes of address space for itself, so no limit
// on it can be tested there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST_F(ScannerTest, FiftyWorkersAllProbeUnderAnAddressSpaceLimitDefaultStacksWouldExceed) {
  // 50 workers with glibc's 8 MiB stacks reserve 400 MiB; the daemon's own
  // address space with small stacks is well below the limit.
  constexpr std::uint64_t kLimit = 384ULL << 20;
  std::vector<std::string> urls;
  for (int i = 0; i < 50; ++i) urls.push_back(site_.Url(fmt::format("/hold/1500?i={}", i)));
  writeList(urls);
  writeConfig(1, 50, 10);
  ScannerProcess scanner({}, kLimit);
  const std::string store = common::GetDBPath(false);
  ASSERT_TRUE(Eventually([&] { return TotalOutcomes(ReadStore(store)) == 50; }, 30s))
      << scanner.Stdout() << scanner.Stderr();
  EXPECT_TRUE(scanner.Running()) << scanner.Stdout() << scanner.Stderr();
  int most = 0;
  for (const auto& request : site_.Requests()) most = std::max(most, request.InFlight);
  EXPECT_EQ(most, 50) << "not every worker could start";
  scanner.Signal(SIGTERM);
  auto status = scanner.Wait(30s);
  EXPECT_TRUE(exitedZero(status)) << DescribeStatus(status);
  EXPECT_EQ(scanner.Stdout(), "");
  expectEveryUrlCounted(store, urls, 1);
  for (const auto& row : ReadStore(store)) EXPECT_EQ(row.successful, 1) << row.url;
}
#endif

TEST_F(ScannerTest, ProbesWhoseTimeOutRanWhileTheDaemonWasStoppedAreUndoneAndTheAbsenceSaidOnce) {
  // Healthy sites that answer after a second, a time-out of 3 s, and the
  // daemon stopped for 4 s while their probes are in flight.
  std::vector<std::string> urls;
  for (int i = 0; i < 4; ++i) urls.push_back(site_.Url(fmt::format("/hold/1000?i={}", i)));
  writeList(urls);
  writeConfig(1, 4, 3);
  ScannerProcess scanner;
  ASSERT_TRUE(Eventually([&] { return site_.Requests().size() == urls.size(); }));
  scanner.Signal(SIGSTOP);
  std::this_thread::sleep_for(4s);  // the fault itself: a monitor that does not run
  scanner.Signal(SIGCONT);
  const std::string store = common::GetDBPath(false);
  ASSERT_TRUE(Eventually([&] { return TotalOutcomes(ReadStore(store)) == 4; })) << scanner.Stdout();
  scanner.Signal(SIGTERM);
  auto status = scanner.Wait(30s);
  EXPECT_TRUE(exitedZero(status)) << DescribeStatus(status);
  for (const auto& row : ReadStore(store)) {
    EXPECT_EQ(row.failed, 0) << row.url;
    EXPECT_EQ(row.Outcomes(), 1) << row.url;
  }
  EXPECT_TRUE(std::regex_match(scanner.Stdout(),
                               std::regex("ERROR: the monitor was not running for [4-9] s \\(stopped, starved or "
                                          "suspended\\): probes whose time-out ran out meanwhile are recorded as "
                                          "undone\n")))
      << scanner.Stdout();
}

std::chrono::system_clock::time_point nextLocalMidnight(std::chrono::system_clock::time_point after) {
  std::time_t t = std::chrono::system_clock::to_time_t(after);
  std::tm fields{};
  localtime_r(&t, &fields);
  fields.tm_mday += 1;
  fields.tm_hour = fields.tm_min = fields.tm_sec = 0;
  fields.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&fields));
}

TEST_F(ScannerTest, MidnightKeepsTheOldDaysRunInItsStoreAndFillsTheNewDayFromTheFreshList) {
  const std::string library = e2e::FakeTimeLibrary();
  if (library.empty()) GTEST_SKIP() << "libfaketime is not installed";

  // The daemon's wall clock starts 8 s before a local midnight; its waits
  // keep the real monotonic clock.
  const auto now = std::chrono::system_clock::now();
  const auto midnight = nextLocalMidnight(now);
  const auto offset = std::chrono::duration_cast<std::chrono::seconds>(midnight - 8s - now);
  const std::string oldStore = common::GetDBPath(false, midnight - 1s);
  const std::string newStore = common::GetDBPath(false, midnight);

  // The old day's run reaches past midnight through its slow site.
  const std::vector<std::string> oldList = {site_.Url("/status/200?old"), site_.Url("/sleep-head/9000?old"),
                                            site_.Url("/status/404?old")};
  const std::vector<std::string> newList = {site_.Url("/status/200?new"), site_.Url("/status/204?new"),
                                            site_.Url("/status/200?new2"), site_.Url("/status/503?new")};
  writeConfig(1, 2, 15);
  writeList(oldList);

  std::string asanOptions = "verify_asan_link_order=0";
  if (const char* inherited = std::getenv("ASAN_OPTIONS"); inherited != nullptr && *inherited != '\0') {
    asanOptions = std::string(inherited) + ":" + asanOptions;
  }
  ScannerProcess scanner({"LD_PRELOAD=" + library, fmt::format("FAKETIME=+{}", offset.count()),
                          "FAKETIME_DONT_FAKE_MONOTONIC=1", "ASAN_OPTIONS=" + asanOptions});
  ASSERT_TRUE(scanner.Started());
  // The store of the old day holds the old list: the script has read it, and
  // the list the script writes at the restart can take its place.
  ASSERT_TRUE(Eventually([&] { return ReadStore(oldStore).size() == oldList.size(); }))
      << scanner.Stdout() << scanner.Stderr();
  EXPECT_EQ(testsupport::CountLines(runLog_), 1);
  writeList(newList);

  ASSERT_TRUE(Eventually([&] { return TotalOutcomes(ReadStore(newStore)) == 4; }, 40s))
      << scanner.Stdout() << scanner.Stderr();
  scanner.Signal(SIGTERM);
  auto status = scanner.Wait(30s);
  EXPECT_TRUE(exitedZero(status)) << DescribeStatus(status);
  EXPECT_EQ(scanner.Stdout(), "");
  EXPECT_EQ(testsupport::CountLines(runLog_), 2);

  ASSERT_TRUE(fs::exists(oldStore)) << "the daemon started too late to probe before midnight";
  expectEveryUrlCounted(oldStore, oldList, 1);
  const auto oldRows = ReadStore(oldStore);
  ASSERT_EQ(oldRows.size(), 3u);
  EXPECT_EQ(oldRows[1].successful, 1) << "the slow site's probe, begun before midnight, counts on the old day";
  expectEveryUrlCounted(newStore, newList, 1);
}

}  // namespace
