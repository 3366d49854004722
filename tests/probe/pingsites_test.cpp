/*
 * Tests a probing run end to end. Each test writes a URL list, starts PingSitesOnClock on its own
 * thread through the fixture, and then reads the day's SQLite store directly to check per-URL
 * outcome counts and recorded error kinds. The fixture holds a loopback site server, a run
 * counter, a manual clock and a prober shared by all its runs. Only advancing the manual clock
 * ends a window early; the SIGTERM tests instead take the signal through a SignalQueue. Standard
 * output is captured to check what a run says, and CapturedErrors collects the events a run sends
 * to a loopback error-tracking receiver.
 */
#include "probe/pingsites.hpp"

#include "common/helpers.hpp"
#include "dbservice/insight.hpp"
#include "probe/budget.hpp"
#include "probe/pinger.hpp"
#include "probe/prober.hpp"
#include "rvxsentry/client.hpp"
#include "rvxsentry/sentry.hpp"
#include "rvxsentry/setup.hpp"
#include "support/clitext.hpp"
#include "support/dnsd.hpp"
#include "support/forked.hpp"
#include "support/httpd.hpp"
#include "support/manualclock.hpp"
#include "support/sentry_receiver.hpp"
#include "support/tempdir.hpp"
#include "util/errorreporter.hpp"
#include "util/fd.hpp"
#include "util/signals.hpp"
#include "vars/vars.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::SiteServer;

// Before main, so no thread of this binary can take a stop signal itself.
[[maybe_unused]] const bool kBlocked = (util::BlockStopSignals(), true);

// Long enough that the manual clock, which the tests never move unless they
// mean the window to end, decides when a window ends.
constexpr auto kWindow = 5min;
// Per-probe timeout that startRun uses by default; tests that want probes to time out pass 1s or
// 0s instead.
constexpr auto kTimeout = 20s;

// One stats row's counters, in the order readCounts selects them, so a literal such as Counts{0,
// 2, 0} reads as successful, failed, undone.
struct Counts {
  std::int64_t successful = 0;
  std::int64_t failed = 0;
  std::int64_t undone = 0;
  // The tests expect each listing of a URL in a run to add exactly one to one of the three
  // counters, so they compare this sum with how often the URL was handed to runs.
  std::int64_t Outcomes() const { return successful + failed + undone; }
  // Comparing all three fields lets EXPECT_EQ check a whole row at once; the operator<< below
  // makes a mismatch print readably.
  bool operator==(const Counts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{ok " << c.successful << ", failed " << c.failed << ", undone " << c.undone << "}";
}

// The rows of a day's store, read with SQLite itself.
std::map<std::string, Counts> readCounts(const std::string& dbPath) {
  std::map<std::string, Counts> rows;
  sqlite3* db = nullptr;
  // A read-only open makes a missing store a test failure instead of creating an empty file. The
  // handle is still closed because SQLite may allocate one even when the open fails.
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << dbPath;
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT url, count_successful, count_failed, count_undone FROM stats", -1, &stmt, nullptr);
  // If the statement could not be prepared it stays null, and the function returns an empty map
  // rather than stepping it.
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    // Keyed by URL text. A second row with the same URL would replace the first, so the map's size
    // counts distinct URLs.
    rows[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] = {
        sqlite3_column_int64(stmt, 1), sqlite3_column_int64(stmt, 2), sqlite3_column_int64(stmt, 3)};
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// Error kinds in code order, so tests compare the result with a literal vector without depending
// on insertion order. Open failures are not reported here; they show up as an empty vector.
std::vector<std::pair<std::int64_t, std::string>> readErrorKinds(const std::string& dbPath) {
  std::vector<std::pair<std::int64_t, std::string>> kinds;
  sqlite3* db = nullptr;
  sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT code, description FROM error ORDER BY code", -1, &stmt, nullptr);
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    kinds.emplace_back(sqlite3_column_int64(stmt, 0), reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return kinds;
}

// Sums the counters over every URL; for example, rows {a: {1,0,0}, b: {0,0,1}} give {1,0,1}.
Counts total(const std::map<std::string, Counts>& rows) {
  Counts sum;
  for (const auto& [url, c] : rows) {
    sum.successful += c.successful;
    sum.failed += c.failed;
    sum.undone += c.undone;
  }
  return sum;
}

// As the daemon's: errors to error tracking, lines on standard output.
class DaemonReporter final : public util::ErrorReporter {
 public:
  // Hands the error to whatever rvxsentry client is current. That is a CapturedErrors receiver
  // while one lives, and no client after it, or in the forked child.
  void Capture(const util::Error& err) override { rvxsentry::Capture(err); }
  // Appends the newline and flushes at once, so the line is already in the captured standard
  // output when a test reads it. It also keeps its place among the printf lines of the forked
  // child.
  void Say(std::string_view line) override {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
};

class PingSitesTest : public testing::Test {
 protected:
  void SetUp() override {
    // ResetRoot runs before the store path is read, so dbPath_ is taken from the fresh root. It is
    // the store a run uses when startRun gets no path.
    testsupport::ResetRoot();
    ASSERT_TRUE(site_.Started());
    dbPath_ = common::GetDBPath(false);
  }

  // One URL per line. An empty vector writes an empty file, which the run treats as an empty list.
  void writeList(const std::vector<std::string>& urls) {
    std::string text;
    for (const auto& url : urls) text += url + "\n";
    testsupport::WriteFile(vars::DomainsPath, text);
  }

  // `n` distinct URLs of the site, each answered after `holdMs`.
  std::vector<std::string> heldUrls(int n, int holdMs) const {
    std::vector<std::string> urls;
    for (int i = 0; i < n; ++i)
      urls.push_back(site_.Url("/hold/" + std::to_string(holdMs) + "?url=" + std::to_string(i)));
    return urls;
  }

  // Starts a run on its own thread, counted in the run counter as the daemon does.
  // Each run starts at the top of the list unless it is given the rotation it
  // shares with other runs.
  // It probes with `prober` when given one.
  std::future<util::Expected<void>> startRun(std::int64_t workers, std::chrono::nanoseconds timeout = kTimeout,
                                             std::string dbPath = "", probe::ListRotation* rotation = nullptr,
                                             const probe::Prober* prober = nullptr) {
    // An empty path stands for the fixture's store, so "" can never name a store of its own here.
    if (dbPath.empty()) dbPath = dbPath_;
    if (prober == nullptr) prober = &prober_;
    // Counted before the thread starts, so the run is counted as soon as startRun returns. The
    // tests expect the count back at 0 once the run has ended, whatever its result.
    counter_.Add();
    // Everything except this and rotation is captured by value, so the caller's temporaries may
    // go. The fixture and any shared rotation must outlive the future, which is why each test
    // calls finish.
    return std::async(std::launch::async, [this, workers, timeout, dbPath, rotation, prober] {
      // Built inside the thread, so a run without a shared rotation begins at the top of the list
      // every time.
      probe::ListRotation own;
      return probe::PingSitesOnClock(*prober, counter_, kWindow, timeout, workers, dbPath, clock_,
                                     rotation != nullptr ? *rotation : own);
    });
  }

  // The run's result; a run that is still going after a minute is a failure,
  // and the window is then ended so the test does not hang.
  util::Expected<void> finish(std::future<util::Expected<void>>& run) {
    // Sixty real seconds, independent of the manual clock. Advancing the clock by a full window
    // lets the run end, so get() returns instead of blocking the test for ever.
    if (run.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not end by itself";
      clock_.Advance(kWindow);
    }
    return run.get();
  }

  // Waits (bounded) until the site has seen `n` requests.
  bool waitForRequests(std::size_t n) const {
    // At most 3000 polls of 10 ms, about 30 s, before giving up.
    for (int i = 0; i < 3000; ++i) {
      if (site_.Requests().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Loopback HTTP server that records each request's path and the most requests it held at once.
  SiteServer site_;
  std::string dbPath_;
  // Shared by every run this fixture starts, as the daemon's counter would be.
  probe::RunCounter counter_;
  // Starts at the real time and moves only when a test advances it.
  testsupport::ManualClock clock_{std::chrono::system_clock::now()};
  DaemonReporter reporter_;
  // Members are built in declaration order, so reporter_ exists before the prober is built from
  // it.
  const probe::Prober prober_{probe::ProcessParts(reporter_)};
};

// Error events sent to a loopback error-tracking receiver while it lives.
class CapturedErrors {
 public:
  // Points the current client at the receiver, so errors that DaemonReporter captures during the
  // test reach it.
  CapturedErrors() {
    rvxsentry::ClientOptions options;
    options.dsn = receiver_.Dsn();
    rvxsentry::SetCurrentClient(std::make_shared<rvxsentry::Client>(options));
  }
  // Clears the client so nothing captured after this object is gone is sent to the destroyed
  // receiver.
  ~CapturedErrors() { rvxsentry::SetCurrentClient(nullptr); }

  bool Running() const { return receiver_.Running(); }

  // The message of each event's captured error (the last of its chain).
  std::vector<std::string> Messages() {
    // Flushes first, for up to 10 s, so events still queued in the client reach the receiver
    // before it is read.
    rvxsentry::CurrentClient()->Flush(10s);
    std::vector<std::string> messages;
    for (const auto& request : receiver_.Requests()) {
      const auto values = testsupport::EventOf(request)["exception"]["values"];
      // Events without exception values add nothing to the result.
      if (!values.empty()) messages.push_back(values.back()["value"].get<std::string>());
    }
    return messages;
  }

 private:
  testsupport::SentryReceiver receiver_;
};

// Six lines but five distinct URLs. The site answers 200 with 5000 bytes, 404 twice, and 500 after
// two redirects; one URL goes to a refused port and one has no scheme.
TEST_F(PingSitesTest, EveryUrlOfTheListYieldsOneOutcomeOfItsKind) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::RefusedPort()) + "/";
  const std::string noScheme = "127.0.0.1:" + std::to_string(site_.Port()) + "/status/200";
  writeList({site_.Url("/bytes/5000"), site_.Url("/status/404"), site_.Url("/chain/2/status/500"), refused, noScheme,
             site_.Url("/status/404")});

  auto run = startRun(3);
  ASSERT_TRUE(finish(run).has_value());
  // Back at 0: the run ended and was no longer counted.
  EXPECT_EQ(counter_.Count(), 0);

  const auto rows = readCounts(dbPath_);
  EXPECT_EQ(rows.size(), 5u);  // one row per distinct URL
  EXPECT_EQ(rows.at(site_.Url("/bytes/5000")), (Counts{1, 0, 0}));
  EXPECT_EQ(rows.at(site_.Url("/status/404")), (Counts{0, 2, 0}));  // listed twice, probed twice
  EXPECT_EQ(rows.at(site_.Url("/chain/2/status/500")), (Counts{0, 1, 0}));
  EXPECT_EQ(rows.at(refused), (Counts{0, 1, 0}));
  EXPECT_EQ(rows.at(noScheme), (Counts{0, 1, 0}));
  // One row per distinct code, not per failure: the two 404s give a single row. The scheme-less
  // URL fails without adding a kind of its own.
  const std::vector<std::pair<std::int64_t, std::string>> kinds = {
      {404, "404 Not Found"}, {500, "500 Internal Server Error"}, {523, "523 Origin Is Unreachable"}};
  EXPECT_EQ(readErrorKinds(dbPath_), kinds);

  // Beside the counters, in the same transactions: what each probe learned.
  auto insight = dbservice::ReadInsight(dbPath_);
  ASSERT_TRUE(insight) << insight.error().Message();
  std::map<std::string, dbservice::SiteInsight> byUrl;
  for (auto& site : *insight) byUrl[site.url] = site;
  EXPECT_TRUE(byUrl.at(site_.Url("/bytes/5000")).p50);
  EXPECT_EQ(byUrl.at(site_.Url("/bytes/5000")).answered, 1);
  EXPECT_EQ(byUrl.at(site_.Url("/status/404")).lastCause, common::Cause::HttpStatus);
  EXPECT_EQ(byUrl.at(refused).lastCause, common::Cause::Refused);
  EXPECT_EQ(byUrl.at(refused).lastCode, 523);
  EXPECT_EQ(byUrl.at(noScheme).lastCause, common::Cause::SchemeRefused);
}

// The same line is expected once for each run that finds no URL, whether the list file is empty or
// has blank lines only.
TEST_F(PingSitesTest, ListThatIsOrBecomesEmptyIsSaidOnceEachRun) {
  const std::string said = "ERROR: the URL list " + vars::DomainsPath + " is empty: this run probes nothing\n";
  writeList({});
  testing::internal::CaptureStdout();
  auto run = startRun(3);
  ASSERT_TRUE(finish(run).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), said);
  EXPECT_TRUE(readCounts(dbPath_).empty());
  // Nothing was probed, so the site saw no request.
  EXPECT_TRUE(site_.Requests().empty());

  // A day that began with sites, whose list then lost them all (blank lines only).
  testsupport::TempDir dir;
  const std::string dayStore = dir.File("day.sqlite");
  // Two URLs answered at once fill the separate day store before its list is emptied.
  writeList(heldUrls(2, 0));
  auto filled = startRun(2, kTimeout, dayStore);
  ASSERT_TRUE(finish(filled).has_value());
  // Blank lines only: the two runs that follow must each say the list is empty, and must leave the
  // store's {2, 0, 0} from the filling run untouched.
  testsupport::WriteFile(vars::DomainsPath, "\n\n");
  testing::internal::CaptureStdout();
  for (int i = 0; i < 2; ++i) {
    auto emptied = startRun(2, kTimeout, dayStore);
    ASSERT_TRUE(finish(emptied).has_value());
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), said + said);
  EXPECT_EQ(total(readCounts(dayStore)), (Counts{2, 0, 0}));
}

// Twelve answers held 300 ms each with three workers: the site must never hold more than three at
// once, and must hold at least two, or the workers were not concurrent.
TEST_F(PingSitesTest, NeverMoreProbesInFlightThanWorkers) {
  const auto urls = heldUrls(12, 300);
  writeList(urls);
  auto run = startRun(3);
  ASSERT_TRUE(finish(run).has_value());
  EXPECT_LE(site_.MaxInFlight(), 3);
  EXPECT_GE(site_.MaxInFlight(), 2) << "the workers probed one at a time";
  EXPECT_EQ(total(readCounts(dbPath_)), (Counts{12, 0, 0}));
}

// Two overlapping runs, each asking for 6 workers, under a descriptor limit with room for 4 probes
// in total.
TEST_F(PingSitesTest, OverlappingRunsShareTheDescriptorBudgetAndSayWhenWorkersAreLowered) {
  writeList(heldUrls(16, 200));
  testsupport::TempDir other;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Room for 4 probes in flight beside the descriptors kept for the rest.
  const rlim_t low = probe::kReservedDescriptors + 4 * probe::kDescriptorsPerProbe;
  rlimit lowered = saved;
  lowered.rlim_cur = low;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  testing::internal::CaptureStdout();
  auto first = startRun(6);
  auto second = startRun(6, kTimeout, other.File("other.sqlite"));
  // Output is read only after the runs have ended, so both runs' lines are in it.
  const bool ended = finish(first).has_value() && finish(second).has_value();
  const std::string out = testing::internal::GetCapturedStdout();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  prober_.Parts().budget.Refresh();
  ASSERT_TRUE(ended);

  // At most 4 in flight across both runs together: the budget is shared by the process, not given
  // to each run.
  EXPECT_LE(site_.MaxInFlight(), 4);
  EXPECT_EQ(total(readCounts(dbPath_)), (Counts{16, 0, 0}));
  EXPECT_EQ(total(readCounts(other.File("other.sqlite"))), (Counts{16, 0, 0}));
  // Each run says its own lowering, so the line is expected twice, once per run.
  const std::string line = "ERROR: worker count lowered from 6 to 4: descriptor limit " + std::to_string(low) + "\n";
  EXPECT_EQ(out, line + line);
}

TEST_F(PingSitesTest, UrlsLeftWhenTheWindowEndsAreRecordedUndoneOnce) {
  // Forty answers held 500 ms with a single worker cannot all finish before the window is ended by
  // hand.
  const auto urls = heldUrls(40, 500);
  writeList(urls);
  auto run = startRun(1);
  // Waiting for the first request and for the run's window timer to sleep makes sure the advance
  // below ends a window that has already started probing.
  ASSERT_TRUE(waitForRequests(1));
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the window's timer
  clock_.Advance(kWindow);
  ASSERT_TRUE(finish(run).has_value());

  const auto rows = readCounts(dbPath_);
  ASSERT_EQ(rows.size(), urls.size());
  // Every URL, probed or not, gets exactly one outcome.
  for (const auto& [url, c] : rows) EXPECT_EQ(c.Outcomes(), 1) << url;
  const Counts sum = total(rows);
  EXPECT_EQ(sum.failed, 0);
  // Only the URL in flight was probed after the window ended (a slow
  // machine may have let one or two more start before it).
  EXPECT_GE(sum.successful, 1);
  EXPECT_LE(sum.successful, 3);
  // Equal to the successes: no URL recorded as undone ever reached the site.
  EXPECT_EQ(static_cast<std::int64_t>(site_.Requests().size()), sum.successful) << "an undone URL was probed";
}

TEST_F(PingSitesTest, RunThatStopsShortStartsTheNextWhereItStoppedGoingRoundTheList) {
  const auto urls = heldUrls(7, 100);
  writeList(urls);
  // Shared by all four runs, so each run picks up where the previous one stopped.
  probe::ListRotation rotation;
  constexpr int kRuns = 4;
  for (int run = 0; run < kRuns; ++run) {
    // Measured before each run, so the wait below counts only this run's requests.
    const std::size_t before = site_.Requests().size();
    auto running = startRun(1, kTimeout, "", &rotation);
    ASSERT_TRUE(waitForRequests(before + 2));
    ASSERT_TRUE(clock_.WaitForSleepers(1));  // the window's timer
    clock_.Advance(kWindow);
    ASSERT_TRUE(finish(running).has_value());
  }
  // Each run went on from the URL after the last one the run before it took,
  // so the probes of all runs walk the list round without a gap or a repeat.
  const auto requests = site_.Requests();
  ASSERT_GE(requests.size(), 2u * kRuns);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // Request i must be for URL i mod 7. For example, with two requests per run the first eight
    // requests are URLs 0 to 6, then 0 again.
    EXPECT_EQ(requests[i].Path, "/hold/100?url=" + std::to_string(i % urls.size())) << i;
  }
  const auto rows = readCounts(dbPath_);
  ASSERT_EQ(rows.size(), urls.size());
  // Four outcomes per URL: every run records each URL either as probed or as undone.
  for (const auto& [url, c] : rows) EXPECT_EQ(c.Outcomes(), kRuns) << url;
}

// Two overlapping runs of 2 workers each, over 30 URLs held 800 ms, so both runs have probes in
// flight when the signal comes.
TEST_F(PingSitesTest, SigtermEndsEveryRunInProgressAfterItsProbesInFlight) {
  const auto urls = heldUrls(30, 800);
  writeList(urls);
  testsupport::TempDir other;
  const std::string otherDb = other.File("other.sqlite");
  // Made before the signal is sent, so the SIGTERM that every thread blocks is taken here and
  // WaitFor can return it.
  util::SignalQueue daemon;
  auto first = startRun(2);
  auto second = startRun(2, kTimeout, otherDb);
  // Four requests means both runs have started probing.
  ASSERT_TRUE(waitForRequests(4));

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(daemon.WaitFor(10s), SIGTERM);
  ASSERT_TRUE(finish(first).has_value());
  ASSERT_TRUE(finish(second).has_value());
  EXPECT_EQ(counter_.Count(), 0);

  for (const std::string& db : {dbPath_, otherDb}) {
    SCOPED_TRACE(db);
    const auto rows = readCounts(db);
    ASSERT_EQ(rows.size(), urls.size());
    for (const auto& [url, c] : rows) EXPECT_EQ(c.Outcomes(), 1) << url;
    const Counts sum = total(rows);
    // The probes in flight were answered, not cut short.
    EXPECT_GE(sum.successful, 2);
    EXPECT_EQ(sum.failed, 0);
    // Of the 30 URLs, 2 were in flight, and up to 3 more may have started before the stop; all
    // others must be undone.
    EXPECT_GE(sum.undone, 30 - 2 - 3);
  }
}

TEST_F(PingSitesTest, SigtermWhileTheStoreIsPreparedEndsTheRunAtOnce) {
  const auto urls = heldUrls(5, 0);
  writeList(urls);
  // Another connection holds the new store locked, so the run waits in its
  // preparation when the signal comes.
  sqlite3* holder = nullptr;
  // sqlite3_open creates the store file if it is missing, so the lock below is taken before the
  // run ever opens it.
  ASSERT_EQ(sqlite3_open(dbPath_.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  util::SignalQueue daemon;
  auto run = startRun(2);
  // Gives the run time to reach the locked store before the signal is sent.
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(daemon.WaitFor(10s), SIGTERM);
  // The lock is released only after the signal, so the run must already have given up waiting on
  // it.
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);

  ASSERT_TRUE(finish(run).has_value());
  // The whole list is recorded as undone, and no request was sent.
  EXPECT_EQ(total(readCounts(dbPath_)), (Counts{0, 0, 5}));
  EXPECT_TRUE(site_.Requests().empty());
}

// The site holds its answer for 60 s. With a timeout of 0, the probe is bounded by the 500 ms
// window and fails as a request time-out instead of holding the run.
TEST_F(PingSitesTest, TimeoutOfZeroIsBoundedByTheWindowLength) {
  writeList({site_.Url("/sleep-head/60000")});
  counter_.Add();
  auto run = std::async(std::launch::async, [this] {
    probe::ListRotation rotation;
    // Called directly rather than through startRun, to pass a window shorter than kWindow.
    return probe::PingSitesOnClock(prober_, counter_, 500ms, 0s, 1, dbPath_, clock_, rotation);
  });
  ASSERT_TRUE(finish(run).has_value());
  EXPECT_EQ(readCounts(dbPath_).at(site_.Url("/sleep-head/60000")), (Counts{0, 1, 0}));
  EXPECT_EQ(readErrorKinds(dbPath_),
            (std::vector<std::pair<std::int64_t, std::string>>{{408, "408 Request Timeout Error"}}));
}

// With zero workers, every one of the five URLs is undone. The same text is printed with an ERROR
// prefix and sent once to error tracking.
TEST_F(PingSitesTest, WorkerCountBelowOneRecordsTheWholeListUndoneAndReportsIt) {
  CapturedErrors errors;
  ASSERT_TRUE(errors.Running());
  const auto urls = heldUrls(5, 0);
  writeList(urls);
  testing::internal::CaptureStdout();
  auto run = startRun(0);
  ASSERT_TRUE(finish(run).has_value());
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(total(readCounts(dbPath_)), (Counts{0, 0, 5}));
  EXPECT_TRUE(site_.Requests().empty());
  const std::string text =
      "worker count is 0, below 1: no URL was probed and every URL of the list is recorded as undone";
  EXPECT_EQ(out, "ERROR: " + text + "\n");
  EXPECT_EQ(errors.Messages(), std::vector<std::string>{text});
}

TEST_F(PingSitesTest, FaultOfTheHostRecordsUndoneAndIsReportedOncePerRun) {
  CapturedErrors errors;
  ASSERT_TRUE(errors.Running());
  writeList(heldUrls(5, 0));
  // As an older libcurl would: every probe's client set-up fails.
  probe::ProberParts parts = prober_.Parts();
  // Makes every probe's client set-up fail, which the run treats as a fault of the host rather
  // than of the site.
  parts.refusedOption = CURLOPT_QUICK_EXIT;
  const probe::Prober refusing(parts);
  testing::internal::CaptureStdout();
  auto run = startRun(2, kTimeout, "", nullptr, &refusing);
  const bool ended = finish(run).has_value();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ended);

  EXPECT_EQ(total(readCounts(dbPath_)), (Counts{0, 0, 5}));
  // Host faults add no error kind, since no site answered or failed.
  EXPECT_TRUE(readErrorKinds(dbPath_).empty());
  EXPECT_TRUE(site_.Requests().empty());
  const std::string text =
      "probe not run for a fault of this host, its URL recorded as undone: HTTP client refused option QUICK_EXIT: "
      "An unknown option was passed in to libcurl";
  EXPECT_EQ(out, "ERROR: " + text + "\n");
  EXPECT_EQ(errors.Messages(),
            std::vector<std::string>{"probe not run for a fault of this host, its URL recorded as undone"});
}

TEST_F(PingSitesTest, SlowNameAmongHealthySitesDelaysOnlyItself) {
  // Answers only after 3 s, well past the 1 s per-probe timeout given to the run.
  testsupport::NameAnswer slow = testsupport::NameAnswer::Address("127.0.0.1");
  slow.delayMs = 3000;
  // Its own loopback address: no other binary's name server shares port 53 there.
  testsupport::NameServer names("127.0.53.2",
                                {{"healthy.test", testsupport::NameAnswer::Address("127.0.0.1")}, {"slow.test", slow}});
  // Binding port 53 needs privilege; without it the test is skipped, not failed.
  if (!names.Started()) GTEST_SKIP() << "port 53 of 127.0.53.2 cannot be bound (needs root)";
  // Sends the probes' name look-ups to this server.
  names.UseForProbes();
  const std::string port = std::to_string(site_.Port());
  const std::string slowUrl = "http://slow.test:" + port + "/status/200";
  std::vector<std::string> urls = {slowUrl};
  // Twenty-four healthy sites at 100 ms each behind four workers, with one slow name at the head
  // of the list.
  for (int i = 0; i < 24; ++i) urls.push_back("http://healthy.test:" + port + "/hold/100?site=" + std::to_string(i));
  writeList(urls);

  auto run = startRun(4, 1s);
  ASSERT_TRUE(finish(run).has_value());

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dbPath_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT url, count_successful, count_failed, overall_requests_time FROM stats", -1, &stmt,
                     nullptr);
  int rows = 0;
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    ++rows;
    const std::string url = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    if (url == slowUrl) {
      // A timed-out name is counted as failed, and appears below as the single 408 kind.
      EXPECT_EQ(sqlite3_column_int64(stmt, 2), 1) << "the slow name is not a failure";
      continue;
    }
    EXPECT_EQ(sqlite3_column_int64(stmt, 1), 1) << url;
    // Microseconds: each healthy site's own 100 ms, not the slow name's wait.
    EXPECT_LT(sqlite3_column_int64(stmt, 3), 700000) << url;
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  // Twenty-five rows: the slow URL plus the twenty-four healthy ones.
  EXPECT_EQ(rows, 25);
  EXPECT_EQ(readErrorKinds(dbPath_),
            (std::vector<std::pair<std::int64_t, std::string>>{{408, "408 Request Timeout Error"}}));
}

// A run in which no name server answered anything: the time-outs are the
// host's, not the sites', and are undone with one fault of the host said.
TEST_F(PingSitesTest, NameServersAnsweringNothingInARunUndoItsLookUpTimeOuts) {
  testsupport::NameAnswer never;
  // Neither name is ever answered, so both look-ups run into the 1 s timeout.
  never.never = true;
  testsupport::NameServer names("127.0.53.5", {{"a.test", never}, {"b.test", never}});
  if (!names.Started()) GTEST_SKIP() << "port 53 of 127.0.53.5 cannot be bound (needs root)";
  names.UseForProbes();
  const std::string port = std::to_string(site_.Port());
  writeList(
      {"http://a.test:" + port + "/status/200", "http://b.test:" + port + "/status/200", site_.Url("/status/200")});

  testing::internal::CaptureStdout();
  auto run = startRun(3, 1s);
  const bool ended = finish(run).has_value();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ended);
  // The loopback site still succeeds; the two look-up time-outs are undone, not failed, and add no
  // error kind.
  EXPECT_EQ(total(readCounts(dbPath_)), (Counts{1, 0, 2}));
  EXPECT_TRUE(readErrorKinds(dbPath_).empty());
  EXPECT_EQ(out,
            "ERROR: probe not run for a fault of this host, its URL recorded as undone: no name server answered any "
            "look-up of this run (2 timed out)\n");
}

TEST_F(PingSitesTest, StoreThatCannotBeOpenedIsReturnedAndNothingRuns) {
  writeList({site_.Url("/status/200")});
  testsupport::TempDir dir;
  // The store's directory does not exist, so the run cannot open it.
  auto run = startRun(3, kTimeout, dir.File("no-such-dir/db.sqlite"));
  // The open failure is the run's result. The counter still returns to 0, and no URL is probed.
  EXPECT_FALSE(finish(run).has_value());
  EXPECT_EQ(counter_.Count(), 0);
  EXPECT_TRUE(site_.Requests().empty());
}

TEST_F(PingSitesTest, UnreadableListOnAFilledStoreIsReportedOnlyToErrorTracking) {
  const std::vector<std::string> urls = {site_.Url("/status/200?a"), site_.Url("/status/200?b"),
                                         site_.Url("/status/200?c")};
  writeList(urls);
  // A first run gives all three URLs one outcome each.
  auto filling = startRun(2);
  ASSERT_TRUE(finish(filling).has_value());
  const auto filled = readCounts(dbPath_);

  CapturedErrors errors;
  ASSERT_TRUE(errors.Running());
  testing::internal::CaptureStdout();
  // A malformed third line: the URLs before it are handed out, none after it.
  testsupport::WriteFile(vars::DomainsPath, urls[0] + "\n" + urls[1] + "\n" + urls[2] + ",extra\n");
  auto malformed = startRun(2);
  ASSERT_TRUE(finish(malformed).has_value());
  // With the file gone the next run has no list. Like the malformed list, this is reported only to
  // error tracking, so standard output stays empty.
  std::filesystem::remove(vars::DomainsPath);
  auto missing = startRun(2);
  ASSERT_TRUE(finish(missing).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  const auto rows = readCounts(dbPath_);
  EXPECT_EQ(rows.at(urls[0]).Outcomes(), 2);
  EXPECT_EQ(rows.at(urls[1]).Outcomes(), 2);
  EXPECT_EQ(rows.at(urls[2]), filled.at(urls[2]));
  const auto messages = errors.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "record on line 3: wrong number of fields");
  // The second event is the missing file, named in its message.
  EXPECT_NE(messages[1].find("domains.csv"), std::string::npos) << messages[1];
}

// Overwrites the first page of the URL table and of its index, which each
// outcome reads; the store's header and schema stay whole.
void damageUrlPages(const std::string& dbPath) {
  sqlite3* db = nullptr;
  // Read-only, to find the root pages before the file is written directly.
  sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name IN ('stats', 'stats_url_index')", -1, &stmt,
                     nullptr);
  std::vector<std::int64_t> pages;
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) pages.push_back(sqlite3_column_int64(stmt, 0));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  // Both roots must be found, or the test stops here without writing anything.
  ASSERT_EQ(pages.size(), 2u);
  std::fstream file(dbPath, std::ios::in | std::ios::out | std::ios::binary);
  const std::string garbage(4096, '\x5a');
  // Page n starts at (n - 1) * 4096 for a 4096-byte page size; for example, root page 3 starts at
  // byte 8192.
  for (const std::int64_t page : pages) {
    file.seekp(static_cast<std::streamoff>((page - 1) * 4096));
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
}

TEST_F(PingSitesTest, StoreDamagedOrDeletedDuringTheRunIsSaidOnceAndTheRunGoesOnInANewStore) {
  // Each case: what is done to the store, how to do it, and the rest of the line the run should
  // say.
  const struct {
    const char* what;
    void (*damage)(const std::string& dbPath);
    std::string said;  // after "the day's store <path> "
  } cases[] = {
      {"pages overwritten", damageUrlPages,
       "is corrupt: moved aside to {path}.corrupt-1; the day goes on in a new store"},
      {"deleted", [](const std::string& dbPath) { std::filesystem::remove(dbPath); },
       "vanished during the run; the run goes on in a new store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh root for each case, so the second case does not start in the first one's store.
    testsupport::ResetRoot();
    writeList(heldUrls(3, 300));
    // An earlier run of the day opened the store whole.
    auto earlier = startRun(3);
    ASSERT_TRUE(finish(earlier).has_value());
    const std::size_t before = site_.Requests().size();

    CapturedErrors errors;
    ASSERT_TRUE(errors.Running());
    testing::internal::CaptureStdout();
    auto run = startRun(1);
    // Damaged only after this run has sent its first request, so the store is already open and in
    // use.
    ASSERT_TRUE(waitForRequests(before + 1));
    c.damage(dbPath_);
    ASSERT_TRUE(finish(run).has_value());
    const std::string out = testing::internal::GetCapturedStdout();

    std::string said = c.said;
    // Six is the length of "{path}", which is replaced by the store path.
    if (const auto at = said.find("{path}"); at != std::string::npos) said.replace(at, 6, dbPath_);
    EXPECT_EQ(out, "ERROR: the day's store " + dbPath_ + " " + said + "\n");
    EXPECT_EQ(errors.Messages().size(), 1u);
    // {3, 0, 0}: the store now at dbPath_ holds only this run's three successes. The earlier run's
    // rows went with the damaged or deleted store.
    EXPECT_EQ(total(readCounts(dbPath_)), (Counts{3, 0, 0}));
  }
}

// Brings up the loopback interface of this process's network namespace.
bool loopbackUp() {
  // The socket is needed only for the interface ioctls, and UniqueFd closes it on return.
  const util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  // The value-initialised request keeps the name's last byte zero.
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd.Get(), SIOCGIFFLAGS, &request) != 0) return false;
  // The flags are read first and only IFF_UP is added, so the other flags stay as they were.
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  return ::ioctl(fd.Get(), SIOCSIFFLAGS, &request) == 0;
}

TEST_F(PingSitesTest, RunInWhichNoProbeFoundARouteOutOfAHostWithoutOneIsAFaultOfTheHost) {
#if defined(__SANITIZE_THREAD__)
  // The run needs a network namespace of its own, so it runs in a forked
  // child, where ThreadSanitizer cannot start the run's threads.
  GTEST_SKIP() << "ThreadSanitizer starts no threads in a child forked from a threaded process";
#endif
  // Addresses in a documentation range that the child's namespace, with loopback alone, has no
  // route to.
  const std::string unroutable = "http://192.0.2.10/";
  const std::string alsoUnroutable = "http://192.0.2.11/a";
  testsupport::TempDir other;
  const std::string mixedStore = other.File("mixed.sqlite");
  // A network namespace of its own with loopback alone: a host whose routes
  // out are gone, whose own sites still answer.
  const auto child = testsupport::RunForked([&] {
    // No error-tracking client in the child, so the child's captures go nowhere.
    rvxsentry::SetCurrentClient(nullptr);
    // A new network namespace has only loopback, and it starts down until loopbackUp brings it up.
    if (::unshare(CLONE_NEWNET) != 0 || !loopbackUp()) {
      std::puts("no network namespace of its own");
      return;
    }
    SiteServer local;
    probe::RunHooks hooks;
    // Prints each host fault as a line, so the parent can check that the hook ran and when.
    hooks.hostFault = [](const util::Error& err) { std::printf("host alert: %s\n", err.Message().c_str()); };
    const auto run = [&](const std::vector<std::string>& urls, const std::string& dbPath) {
      writeList(urls);
      counter_.Add();
      probe::ListRotation own;
      std::printf("run:\n");
      std::fflush(stdout);
      if (auto ran = probe::PingSitesOnClock(prober_, counter_, kWindow, kTimeout, 2, dbPath, clock_, own, hooks);
          !ran) {
        std::printf("run failed: %s\n", ran.error().Message().c_str());
      }
      std::fflush(stdout);
    };
    // Both probes find no route, so the run is a host fault: both URLs are undone, the hook fires,
    // and the fault is said once.
    run({unroutable, alsoUnroutable}, dbPath_);
    // A site that answers shows the host reaches its sites: the one without
    // a route failed on its own.
    run({local.Url("/status/200"), unroutable}, mixedStore);
    // The child's site port is known only in the child, so its URL is printed last for the parent
    // to key the expected row.
    std::puts(local.Url("/status/200").c_str());
  });
  // The child's own output is shown when the test fails.
  ASSERT_EQ(child.exitStatus, 0) << child.out;
  const std::string fault =
      "this host has no route out: every probe of this run found no route to its address (2 probes)";
  const std::vector<std::string> lines = testsupport::SplitLines(child.out);
  // Five lines: the second run adds only its "run:" line, so an unroutable URL beside an answering
  // site is no fault of the host.
  ASSERT_EQ(lines.size(), 5u) << child.out;
  EXPECT_EQ(lines[0], "run:");
  EXPECT_EQ(lines[1], "host alert: " + fault);
  EXPECT_EQ(lines[2], "ERROR: probe not run for a fault of this host, its URL recorded as undone: " + fault);
  EXPECT_EQ(lines[3], "run:");
  EXPECT_EQ(readCounts(dbPath_), (std::map<std::string, Counts>{{unroutable, {0, 0, 1}}, {alsoUnroutable, {0, 0, 1}}}));
  // Beside a site that answered, the unroutable URL counts as failed rather than undone.
  EXPECT_EQ(readCounts(mixedStore), (std::map<std::string, Counts>{{lines[4], {1, 0, 0}}, {unroutable, {0, 1, 0}}}));
}

}  // namespace
