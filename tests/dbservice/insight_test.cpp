#include "dbservice/insight.hpp"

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
  std::tm tm{};
  tm.tm_year = 2030 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 15;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

common::ProbeDetail answered(std::chrono::microseconds firstByte, std::chrono::microseconds total,
                             Cause cause = Cause::None) {
  common::ProbeDetail d;
  d.responded = true;
  d.cause = cause;
  d.phases = {.dns = 100us, .connect = 200us, .tls = 0us, .firstByte = firstByte, .total = total};
  d.finishedAt = localTime(10, 30);
  return d;
}

common::ProbeDetail unanswered(Cause cause, int hour) {
  common::ProbeDetail d;
  d.cause = cause;
  d.phases.total = 5s;
  d.finishedAt = localTime(hour, 0);
  return d;
}

class InsightTest : public ::testing::Test {
 protected:
  const dbservice::SiteInsight& site(const std::vector<dbservice::SiteInsight>& sites, const std::string& url) {
    auto it = std::find_if(sites.begin(), sites.end(), [&](const auto& s) { return s.url == url; });
    EXPECT_NE(it, sites.end()) << url;
    return *it;
  }
  std::vector<dbservice::SiteInsight> read() {
    auto sites = dbservice::ReadInsight(path_);
    EXPECT_TRUE(sites) << sites.error().Message();
    return sites ? *sites : std::vector<dbservice::SiteInsight>{};
  }
  void record(dbservice::DBService& store, const common::Result& r, const common::ProbeDetail& d) {
    auto updated = store.UpdateStatistic(r, d);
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
  EXPECT_DOUBLE_EQ(a.phases[3].mean, 25'250);
  EXPECT_DOUBLE_EQ(a.phases[4].mean, 50'500);
  ASSERT_TRUE(a.phases[3].p95);
  EXPECT_NEAR(*a.phases[3].p95, 47'500, 2'375);
  EXPECT_FALSE(a.lastCause);
  ASSERT_EQ(a.hours.size(), 1u);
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
  EXPECT_DOUBLE_EQ(a.phases[4].mean, 1'500);
  std::vector<int> hours;
  for (const auto& h : a.hours) hours.push_back(h.hour);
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
  EXPECT_EQ(site(sites, kA).certificateSeenAt, std::chrono::system_clock::to_time_t(localTime(10, 30)));
}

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
    ASSERT_TRUE(util::sqlite::Exec(reader.Db(), "DROP TABLE insight;"));
  }
  // Without the tables: the counters alone.
  auto old = read();
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].successful, 1);
  EXPECT_FALSE(old[0].p50);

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
  EXPECT_FALSE((*reopened)->UpdateStatistic(Success(kA, 2000), answered(1ms, 2ms)));
  Reader reader(path_);
  EXPECT_EQ(reader.Row(kA)->countSuccessful, 1);
}

TEST_F(InsightTest, ReadingNeverCreatesOrInitialisesAStore) {
  const std::string missing = dir_.File("missing.sqlite");
  EXPECT_FALSE(dbservice::ReadInsight(missing));
  EXPECT_FALSE(std::filesystem::exists(missing));

  auto empty = dbservice::New(path_);
  ASSERT_TRUE(empty);
  auto sites = dbservice::ReadInsight(path_);
  ASSERT_FALSE(sites);
  EXPECT_EQ(sites.error().Message(), "database is not initialized");
}

}  // namespace
