/*
 * Exercises the per-site insight that DBService::UpdateStatistic records beside its counters when
 * it is given a probe's detail, and that ReadInsight and InsightReader read back: percentiles,
 * phase means, failure causes, hourly tallies, certificates and the ordered site lists. Each test
 * builds a store in a temporary directory with MakeStore and records outcomes paired with details
 * made by answered or unanswered. It then reads the store back, sometimes after editing its tables
 * with raw SQL through storefixture::Reader so that the store looks older or damaged. Finish times
 * come from localTime, so the hour a probe is filed under is the one the test names, whatever the
 * machine's zone.
 */
#include "dbservice/insight.hpp"

#include "dbservice/histogram.hpp"
#include "dbservice/service.hpp"
#include "dbservice/storefixture.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using common::Cause;
using storefixture::Failure;
using storefixture::MakeStore;
using storefixture::Reader;
using storefixture::Success;
using storefixture::Undone;

const std::string kA = "https://a.example";
const std::string kB = "http://b.example";

// 10:30 local time on a fixed day.
std::chrono::system_clock::time_point localTime(int hour, int minute) {
  // A tm_isdst of -1 lets mktime decide whether daylight saving applies, so the returned point is
  // that wall-clock time in the local zone.
  std::tm tm{};
  tm.tm_year = 2030 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 15;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Builds the detail of a probe that got an answer: fixed DNS and connect phases of 100 and 200 µs,
// no TLS time, finishing at 10:30. The designated initialisers must follow the phases' declaration
// order.
common::ProbeDetail answered(std::chrono::microseconds firstByte, std::chrono::microseconds total,
                             Cause cause = Cause::None) {
  common::ProbeDetail d;
  d.responded = true;
  d.cause = cause;
  d.phases = {.dns = 100us, .connect = 200us, .tls = 0us, .firstByte = firstByte, .total = total};
  d.finishedAt = localTime(10, 30);
  return d;
}

// Builds the detail of a probe that got no answer. responded is left as constructed, and the total
// is set to 5 s, finishing on the given hour so that failures can land in other hours than the
// answered probes.
common::ProbeDetail unanswered(Cause cause, int hour) {
  common::ProbeDetail d;
  d.cause = cause;
  d.phases.total = 5s;
  d.finishedAt = localTime(hour, 0);
  return d;
}

class InsightTest : public ::testing::Test {
 protected:
  // Looks a site up by URL among the read results, recording a failed expectation when it is not
  // there.
  const dbservice::SiteInsight& site(const std::vector<dbservice::SiteInsight>& sites, const std::string& url) {
    auto it = std::find_if(sites.begin(), sites.end(), [&](const auto& s) { return s.url == url; });
    EXPECT_NE(it, sites.end()) << url;
    return *it;
  }
  std::vector<dbservice::SiteInsight> read() {
    auto sites = dbservice::ReadInsight(path_);
    // A failed read records one failed expectation and gives an empty list, so the size checks
    // that follow report it as well.
    EXPECT_TRUE(sites) << sites.error().Message();
    return sites ? *sites : std::vector<dbservice::SiteInsight>{};
  }
  void record(dbservice::DBService& store, const common::Result& r, const common::ProbeDetail& d) {
    // Sending the outcome together with its detail is what makes the store write the insight
    // alongside the counters.
    auto updated = store.UpdateStatistic({r, d});
    EXPECT_TRUE(updated) << updated.error().Message();
  }

  testsupport::TempDir dir_;
  const std::string path_ = dir_.File("db.sqlite");
};

TEST_F(InsightTest, LatencyPercentilesAndPhasesComeBackPerSite) {
  auto store = MakeStore(path_, {kA, kB});
  // 1..100 ms: exact p50 50 ms, p95 95 ms, p99 99 ms.
  for (int ms = 1; ms <= 100; ++ms) {
    const std::chrono::microseconds t = std::chrono::milliseconds(ms);
    // Each success takes ms milliseconds, given to Success in microseconds, with the first byte at
    // half the total.
    record(*store, Success(kA, ms * 1000), answered(t / 2, t));
  }
  const auto sites = read();
  ASSERT_EQ(sites.size(), 2u);
  const auto& a = site(sites, kA);
  EXPECT_EQ(a.successful, 100);
  EXPECT_EQ(a.answered, 100);
  ASSERT_TRUE(a.p50 && a.p95 && a.p99);
  EXPECT_NEAR(*a.p50, 50'000, 2'500);
  EXPECT_NEAR(*a.p95, 95'000, 4'750);
  EXPECT_NEAR(*a.p99, 99'000, 4'950);
  // dns, connect, tls, first byte, total
  EXPECT_DOUBLE_EQ(a.phases[0].mean, 100);
  EXPECT_DOUBLE_EQ(a.phases[1].mean, 200);
  EXPECT_DOUBLE_EQ(a.phases[2].mean, 0);
  // The first byte is t / 2, so its mean is 50.5 ms / 2 = 25,250 µs, and the total's mean over
  // 1..100 ms is 50,500 µs.
  EXPECT_DOUBLE_EQ(a.phases[3].mean, 25'250);
  EXPECT_DOUBLE_EQ(a.phases[4].mean, 50'500);
  ASSERT_TRUE(a.phases[3].p95);
  // The first byte's p95 is half of 95 ms, 47,500 µs, give or take five percent.
  EXPECT_NEAR(*a.phases[3].p95, 47'500, 2'375);
  EXPECT_FALSE(a.lastCause);
  ASSERT_EQ(a.hours.size(), 1u);
  // Every probe finished at 10:30, so there is one hour row, and its successful time is the sum of
  // 1..100 ms, 5,050,000 µs.
  EXPECT_EQ(a.hours[0].hour, 10);
  EXPECT_EQ(a.hours[0].successful, 100);
  EXPECT_EQ(a.hours[0].successfulTime, 5'050'000);

  const auto& b = site(sites, kB);
  EXPECT_EQ(b.successful, 0);
  EXPECT_FALSE(b.p50);
  EXPECT_EQ(b.answered, 0);
  EXPECT_TRUE(b.hours.empty());
}

TEST_F(InsightTest, FailuresKeepTheirCausesAndTheLastOne) {
  auto store = MakeStore(path_, {kA, kB});
  record(*store, Failure(kA, 523, "523 Origin Is Unreachable"), unanswered(Cause::Refused, 3));
  record(*store, Failure(kA, 523, "523 Origin Is Unreachable"), unanswered(Cause::Refused, 3));
  record(*store, Failure(kA, 500, "500 Internal Server Error"), answered(1ms, 2ms, Cause::HttpStatus));
  record(*store, Failure(kA, 408, "408 Request Timeout Error"), unanswered(Cause::DnsTimeout, 4));
  record(*store, Success(kA, 1000), answered(1ms, 1ms));
  // Undone outcomes and URLs without a row add nothing.
  record(*store, Undone(kB), unanswered(Cause::Other, 5));
  record(*store, Failure("https://elsewhere.example", 523, "523 Origin Is Unreachable"),
         unanswered(Cause::NoSuchHost, 5));

  const auto sites = read();
  const auto& a = site(sites, kA);
  // Four failures are counted. The success recorded after them does not clear the last cause, code
  // or time, which all come from the 408 at 4:00.
  EXPECT_EQ(a.failed, 4);
  ASSERT_TRUE(a.lastCause);
  EXPECT_EQ(*a.lastCause, Cause::DnsTimeout);
  EXPECT_EQ(a.lastCode, 408);
  EXPECT_EQ(a.lastFailureAt, std::chrono::system_clock::to_time_t(localTime(4, 0)));
  using Count = std::pair<Cause, std::int64_t>;
  // Most frequent first, then by key.
  EXPECT_EQ(a.causes, (std::vector<Count>{{Cause::Refused, 2}, {Cause::DnsTimeout, 1}, {Cause::HttpStatus, 1}}));
  // Only the answered probes weigh in the phases: the 500 and the success.
  EXPECT_EQ(a.answered, 2);
  // Total times of 2 ms and 1 ms average to 1,500 µs.
  EXPECT_DOUBLE_EQ(a.phases[4].mean, 1'500);
  std::vector<int> hours;
  for (const auto& h : a.hours) hours.push_back(h.hour);
  // Hours come ascending and hold failures as well as successes; hour 3 has the two refused
  // probes.
  EXPECT_EQ(hours, (std::vector<int>{3, 4, 10}));
  EXPECT_EQ(a.hours[0].failed, 2);

  const auto& b = site(sites, kB);
  EXPECT_EQ(b.undone, 1);
  EXPECT_FALSE(b.lastCause);
  EXPECT_TRUE(b.causes.empty());
  EXPECT_TRUE(b.hours.empty());
}

TEST_F(InsightTest, CertificateIsTheLastOneSeen) {
  auto store = MakeStore(path_, {kA});
  common::ProbeDetail first = answered(1ms, 2ms);
  first.certificate = common::Certificate{1'900'000'000, "CN=Old CA"};
  common::ProbeDetail second = answered(1ms, 2ms);
  second.certificate = common::Certificate{1'950'000'000, "CN=New CA"};
  record(*store, Success(kA, 2000), first);
  record(*store, Success(kA, 2000), second);
  // A reused connection shows no certificate and keeps the last one.
  record(*store, Success(kA, 2000), answered(1ms, 2ms));
  const auto sites = read();
  ASSERT_TRUE(site(sites, kA).certificate);
  EXPECT_EQ(site(sites, kA).certificate->notAfter, 1'950'000'000);
  EXPECT_EQ(site(sites, kA).certificate->issuer, "CN=New CA");
  // All three details finish at 10:30, so this checks only that the seen time is taken from a
  // probe's finish time.
  EXPECT_EQ(site(sites, kA).certificateSeenAt, std::chrono::system_clock::to_time_t(localTime(10, 30)));
}

// One store gets the bare outcomes and the other gets the same outcomes with details. Their stats,
// error and link tables and their summary counts must match, so the insight writes change nothing
// that the reports read.
TEST_F(InsightTest, TheWrittenTablesStayAsWithoutInsight) {
  const std::string plain = dir_.File("plain.sqlite");
  const std::vector<common::Result> outcomes = {Success(kA, 1500), Failure(kA, 404, "404 Not Found"),
                                                Failure(kB, 523, "523 Origin Is Unreachable"), Undone(kB),
                                                Success(kB, 700)};
  auto without = MakeStore(plain, {kA, kB}, outcomes);
  auto with = MakeStore(path_, {kA, kB});
  for (const auto& r : outcomes) record(*with, r, r.HasError ? unanswered(Cause::Refused, 1) : answered(1ms, 1ms));
  Reader a(plain);
  Reader b(path_);
  EXPECT_EQ(a.Stats(), b.Stats());
  EXPECT_EQ(a.Errors(), b.Errors());
  EXPECT_EQ(a.Links(), b.Links());
  EXPECT_EQ(without->GetSummaryReport()->CountAll, with->GetSummaryReport()->CountAll);
}

TEST_F(InsightTest, StoreMadeBeforeTheInsightTablesGetsThemAtItsNextUpdate) {
  {
    auto store = MakeStore(path_, {kA}, {Success(kA, 1000)});
    ASSERT_TRUE(store->Close());
    Reader reader(path_);
    // The Reader has its own scope so that its connection is closed before the store is read
    // again. With the insight table dropped, the store looks like one made before the table
    // existed.
    ASSERT_TRUE(util::sqlite::Exec(reader.Db(), "DROP TABLE insight;"));
  }
  // Without the tables: the counters alone.
  auto old = read();
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].successful, 1);
  EXPECT_FALSE(old[0].p50);

  // Opening through New and updating puts the table back. successful counts both probes from the
  // counters, while answered and p50 come only from the probe recorded since.
  auto store = dbservice::New(path_);
  ASSERT_TRUE(store);
  record(**store, Success(kA, 3000), answered(1ms, 3ms));
  const auto sites = read();
  EXPECT_EQ(sites[0].successful, 2);
  EXPECT_EQ(sites[0].answered, 1);
  ASSERT_TRUE(sites[0].p50);
  EXPECT_NEAR(*sites[0].p50, 3000, 150);
}

TEST_F(InsightTest, OutcomeIsCountedWholeOrNotAtAll) {
  auto store = MakeStore(path_, {kA}, {Success(kA, 1000)});
  // The store is closed first so that the triggers are written through the Reader's connection
  // alone.
  ASSERT_TRUE(store->Close());
  {
    // The insight's write fails after the counters' within the transaction.
    Reader reader(path_);
    ASSERT_TRUE(util::sqlite::Exec(
        reader.Db(),
        "CREATE TRIGGER refuse_insert BEFORE INSERT ON insight BEGIN SELECT RAISE(ABORT, 'refused'); END;"
        "CREATE TRIGGER refuse_update BEFORE UPDATE ON insight BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  auto reopened = dbservice::New(path_);
  ASSERT_TRUE(reopened);
  // Both triggers abort the insight write, so UpdateStatistic fails. count_successful still being
  // 1 shows that the counters' write in the same transaction was rolled back.
  EXPECT_FALSE((*reopened)->UpdateStatistic({Success(kA, 2000), answered(1ms, 2ms)}));
  Reader reader(path_);
  EXPECT_EQ(reader.Row(kA)->countSuccessful, 1);
}

TEST_F(InsightTest, ImpossibleCountersAreRefusedAsDamaged) {
  // Each set makes the counters impossible: a total past int64 in two ways, or a negative count.
  for (const std::string set : {"count_successful = 9223372036854775000, count_failed = 1000",
                                "count_undone = 9223372036854775807, count_failed = 1", "count_failed = -42"}) {
    SCOPED_TRACE(set);
    // The file is removed each round so that MakeStore starts afresh.
    std::filesystem::remove(path_);
    auto store = MakeStore(path_, {kA}, {Success(kA, 1000)});
    ASSERT_TRUE(store->Close());
    {
      Reader reader(path_);
      ASSERT_TRUE(util::sqlite::Exec(reader.Db(), ("UPDATE stats SET " + set + ";").c_str()));
    }
    auto sites = dbservice::ReadInsight(path_);
    ASSERT_FALSE(sites);
    EXPECT_EQ(sites.error().Message(), "store damaged: impossible counters for " + kA);
  }
}

TEST_F(InsightTest, ReadingNeverCreatesOrInitialisesAStore) {
  const std::string missing = dir_.File("missing.sqlite");
  EXPECT_FALSE(dbservice::ReadInsight(missing));
  EXPECT_FALSE(std::filesystem::exists(missing));

  // New alone leaves the file uninitialised, and ReadInsight refuses it instead of setting it up.
  auto empty = dbservice::New(path_);
  ASSERT_TRUE(empty);
  auto sites = dbservice::ReadInsight(path_);
  ASSERT_FALSE(sites);
  EXPECT_EQ(sites.error().Message(), "database is not initialized");
}

// The sites the store hands out one at a time, in the orders `rvx` shows:
// the same figures as a read of the whole day, sorted by the store.
TEST_F(InsightTest, ListsComeInTheirOrderWithinTheirLimit) {
  struct Day {
    std::string url;
    int ok;
    int failed;
    std::int64_t micros;  // each success's time
    std::optional<std::int64_t> certEnds;
  };
  // Failures go only to down, down-less and half-down. slow is slowest by far, a-equal and b-equal
  // tie at 5 ms, and never-probed has nothing.
  const std::vector<Day> days = {
      {"fast", 10, 0, 1'000, 500},    {"never-probed", 0, 0, 0, {}}, {"half-down", 5, 5, 2'000, 100},
      {"slow", 10, 0, 3'000'000, {}}, {"down", 0, 7, 0, 300},        {"b-equal", 10, 0, 5'000, 100},
      {"a-equal", 10, 0, 5'000, {}},  {"down-less", 0, 2, 0, {}},
  };
  std::vector<std::string> urls;
  for (const Day& d : days) urls.push_back(d.url);
  auto store = MakeStore(path_, urls);
  for (const Day& d : days) {
    common::ProbeDetail detail = answered(1ms, 2ms);
    if (d.certEnds) detail.certificate = common::Certificate{*d.certEnds, "CN=ca"};
    for (int i = 0; i < d.ok; ++i) record(*store, Success(d.url, d.micros), detail);
    // The failure probes reuse the detail with its certificate, which is how down, with no
    // success, still has a certificate ending at 300.
    detail.responded = false;
    detail.cause = Cause::Refused;
    for (int i = 0; i < d.failed; ++i) record(*store, Failure(d.url, 523, "523 Origin Is Unreachable"), detail);
  }
  // The writing store is closed before the reader opens the file.
  store.reset();

  auto reader = dbservice::InsightReader::Open(path_);
  ASSERT_TRUE(reader) << reader.error().Message();
  // Collects the URLs in the order Read hands them out. A limit of -1 reads every site, and
  // endsBefore is passed here only for CertificatesEndingFirst.
  const auto list = [&](dbservice::SiteList which, std::int64_t limit = -1, std::int64_t endsBefore = 0) {
    std::vector<std::string> order;
    auto read = reader->Read(
        which,
        [&](const dbservice::SiteInsight& site) -> util::Expected<void> {
          order.push_back(site.url);
          return {};
        },
        limit, endsBefore);
    EXPECT_TRUE(read) << read.error().Message();
    return order;
  };
  using V = std::vector<std::string>;
  using dbservice::SiteList;
  EXPECT_EQ(list(SiteList::ById), urls);
  // Sites failing every probe come first, the one with more failures ahead, then half-down. The
  // rest follow slowest first, with a-equal before b-equal at their tie, and never-probed last.
  EXPECT_EQ(list(SiteList::WorstFirst),
            (V{"down", "down-less", "half-down", "slow", "a-equal", "b-equal", "fast", "never-probed"}));
  EXPECT_EQ(list(SiteList::WorstFirst, 3), (V{"down", "down-less", "half-down"}));
  EXPECT_EQ(list(SiteList::FailingWorstFirst), (V{"down", "down-less", "half-down"}));
  // Only sites with a success are listed, by time; half-down at 2 ms comes ahead of fast at 1 ms.
  EXPECT_EQ(list(SiteList::SlowestFirst), (V{"slow", "a-equal", "b-equal", "half-down", "fast"}));
  // Only certificates ending before 500 are listed, so fast's, ending at 500, is left out.
  EXPECT_EQ(list(SiteList::CertificatesEndingFirst, -1, 500), (V{"half-down", "b-equal", "down"}));
  EXPECT_EQ(list(SiteList::CertificatesEndingFirst, 1, 500), (V{"half-down"}));

  // A reader's error ends the reading and comes back.
  int seen = 0;
  auto stopped = reader->Read(SiteList::WorstFirst, [&](const dbservice::SiteInsight&) -> util::Expected<void> {
    // Returning an error at the second site stops Read, which hands that error back.
    if (++seen == 2) return util::Unexpected(util::Error::New("enough"));
    return {};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "enough");
  EXPECT_EQ(seen, 2);
}

// A percentile read from the buckets is held within the site's exact fastest
// and slowest success: one sample reads as itself, and sites whose times
// share a bucket keep their own figures and their order.
TEST_F(InsightTest, PercentilesStayWithinEachSitesExactFastestAndSlowest) {
  struct Site {
    std::string url;
    std::vector<std::int64_t> micros;  // each success's time
  };
  std::vector<std::int64_t> oneToHundredMs;
  for (std::int64_t ms = 1; ms <= 100; ++ms) oneToHundredMs.push_back(ms * 1000);
  const std::vector<Site> days = {
      {"one-sample", {9'970}},   {"a-1.495s", {1'495'000}},  {"b-1.500s", {1'500'000}},
      {"c-1.505s", {1'505'000}}, {"spread", oneToHundredMs},
  };
  std::vector<std::string> urls;
  for (const Site& d : days) urls.push_back(d.url);
  auto store = MakeStore(path_, urls);
  for (const Site& d : days) {
    for (const std::int64_t t : d.micros) record(*store, Success(d.url, t), answered(1ms, 2ms));
  }
  // The buckets alone give the three 1.5 s sites one figure, and the one
  // sample a p95 below its own time.
  ASSERT_EQ(dbservice::HistogramBucket(1'495'000), dbservice::HistogramBucket(1'505'000));
  ASSERT_NE(dbservice::BucketValue(dbservice::HistogramBucket(9'970)), 9'970.0);

  const auto sites = read();
  for (const Site& d : days) {
    SCOPED_TRACE(d.url);
    const auto& s = site(sites, d.url);
    const auto [low, high] = std::minmax_element(d.micros.begin(), d.micros.end());
    EXPECT_EQ(s.fastest, *low);
    EXPECT_EQ(s.slowest, *high);
    ASSERT_TRUE(s.p50 && s.p95 && s.p99);
    if (d.micros.size() == 1) {
      // A single sample is its own fastest and slowest, so every percentile is held to it exactly.
      EXPECT_EQ(*s.p50, static_cast<double>(*low));
      EXPECT_EQ(*s.p95, static_cast<double>(*low));
      EXPECT_EQ(*s.p99, static_cast<double>(*low));
    }
  }
  const auto& spread = site(sites, "spread");
  EXPECT_NEAR(*spread.p50, 50'000, 2'500);
  EXPECT_LE(*spread.p99, 100'000);

  auto reader = dbservice::InsightReader::Open(path_);
  ASSERT_TRUE(reader) << reader.error().Message();
  std::vector<std::string> slowest;
  ASSERT_TRUE(reader->Read(dbservice::SiteList::SlowestFirst, [&](const dbservice::SiteInsight& s) {
    slowest.push_back(s.url);
    return util::Expected<void>{};
  }));
  // The three 1.5 s sites come out in their true order although they share a bucket, followed by
  // spread and then the 9.97 ms sample.
  EXPECT_EQ(slowest, (std::vector<std::string>{"c-1.505s", "b-1.500s", "a-1.495s", "spread", "one-sample"}));
}

// A store without the ranges (made before them), or whose ranges began
// part-way through the day (a daemon before them wrote its morning), reads
// the buckets' figures as before.
TEST_F(InsightTest, PercentilesOfAStoreWithoutTheWholeDaysRangesAreTheBuckets) {
  const double bucketOfOne = dbservice::BucketValue(dbservice::HistogramBucket(9'970));
  // Dropping the table stands for a store made before it. Deleting its rows and then recording
  // again leaves a range that covers only part of the day.
  const std::string dropped = "DROP TABLE latency_range;";
  const std::string emptied = "DELETE FROM latency_range;";
  for (const std::string& before : {dropped, emptied}) {
    SCOPED_TRACE(before);
    std::filesystem::remove(path_);
    auto store = MakeStore(path_, {kA});
    record(*store, Success(kA, 9'970), answered(1ms, 2ms));
    {
      Reader reader(path_);
      ASSERT_TRUE(util::sqlite::Exec(reader.Db(), before.c_str()));
    }
    if (before == emptied) record(*store, Success(kA, 9'970), answered(1ms, 2ms));
    store.reset();
    const auto sites = read();
    const auto& a = site(sites, kA);
    // Either way there is no fastest or slowest, and p95 is the bare bucket value of 9,970.
    EXPECT_FALSE(a.fastest);
    EXPECT_FALSE(a.slowest);
    EXPECT_EQ(a.p95, bucketOfOne);
  }
}

}  // namespace
