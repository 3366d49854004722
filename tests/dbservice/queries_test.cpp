/*
 * Tests DBService's report queries on small stores built by MakeStore. They cover the summary
 * counts and its probe-weighted average, top durations slowest first, and top error reports that
 * group failure kinds per URL. They also cover the URL list and the checks made before the store
 * is queried. Kind, Report and the flatten overloads turn reports into plain comparable values, so
 * a whole result is checked with one EXPECT_EQ. Some tests edit the file through
 * storefixture::Reader or overwrite raw bytes, so that it stands for a store written by older code
 * or damaged on disk.
 */
#include "dbservice/service.hpp"
#include "dbservice/storefixture.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

using storefixture::Failure;
using storefixture::MakeStore;
using storefixture::Success;
using storefixture::Undone;

const std::string kA = "https://a.example";
const std::string kB = "https://b.example";
const std::string kC = "https://c.example";
const std::string kD = "https://d.example";
const std::string kE = "https://e.example";

// Kind and Report hold an ErrorReport's fields as plain values with defaulted equality, so whole
// report lists compare at once.
struct Kind {
  std::int64_t code;
  std::string description;
  bool operator==(const Kind&) const = default;
};

struct Report {
  std::string url;
  std::int64_t countErrors;
  std::vector<Kind> kinds;
  bool operator==(const Report&) const = default;
};

std::vector<Report> flatten(const std::vector<common::ErrorReport>& reports) {
  std::vector<Report> out;
  for (const auto& r : reports) {
    // Kinds keep the order that HTTPErrors gives them, which the first-seen test depends on.
    Report f{r.URL, r.CountErrors, {}};
    for (const auto& e : r.HTTPErrors) f.kinds.push_back({e.Code, e.Description});
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<std::pair<std::string, std::int64_t>> flatten(const std::vector<common::DurationReport>& reports) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& r : reports) out.emplace_back(r.URL, r.AverageTime);
  return out;
}

void expectSummary(const common::SummaryReport& s, std::int64_t all, std::int64_t ok, std::int64_t failed,
                   std::int64_t undone, std::int64_t average) {
  EXPECT_EQ(s.CountAll, all);
  EXPECT_EQ(s.CountSuccessful, ok);
  EXPECT_EQ(s.CountFailed, failed);
  EXPECT_EQ(s.CountUndone, undone);
  EXPECT_EQ(s.AverageTime, average);
}

class QueryTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  const std::string path_ = dir_.File("db.sqlite");
};

// With no URLs, every count and average is 0 and each list is empty rather than an error.
TEST_F(QueryTest, StoreWithoutUrlsGivesZerosAndEmptyLists) {
  auto store = MakeStore(path_, {});
  auto summary = store->GetSummaryReport();
  ASSERT_TRUE(summary);
  expectSummary(*summary, 0, 0, 0, 0, 0);
  EXPECT_EQ(store->GetTopDurationReports(5)->size(), 0u);
  EXPECT_EQ(store->GetTopErrorReports(5)->size(), 0u);
  EXPECT_EQ(store->GetUrls()->size(), 0u);
}

TEST_F(QueryTest, SummaryAverageIsOverEverySuccessfulProbe) {
  // a: three successes of 100; b: one of 1001. The mean of the URLs' averages
  // would be 550; the mean over the probes is 1301 / 4.
  auto store = MakeStore(path_, {kA, kB, kC},
                         {Success(kA, 100), Success(kA, 100), Success(kA, 100), Success(kB, 1001),
                          Failure(kC, 404, "404 Not Found"), Undone(kC), Undone(kA)});
  auto summary = store->GetSummaryReport();
  ASSERT_TRUE(summary);
  // Seven outcomes: four successes, one failure and two undone. The average is 1301 / 4, truncated
  // to 325.
  expectSummary(*summary, 7, 4, 1, 2, 325);

  auto two = MakeStore(dir_.File("two.sqlite"), {kA}, {Success(kA, 1000), Success(kA, 1)});
  // (1000 + 1) / 2 truncates to 500.
  expectSummary(*two->GetSummaryReport(), 2, 2, 0, 0, 500);
}

TEST_F(QueryTest, NothingSucceededGivesZeroAverageAndNoDurations) {
  auto store = MakeStore(path_, {kA, kB}, {Failure(kA, 500, "500 Internal Server Error"), Undone(kB)});
  // Both outcomes count in the total; with no success the average is 0 and every duration list is
  // empty.
  expectSummary(*store->GetSummaryReport(), 2, 0, 1, 1, 0);
  for (std::int64_t n : {1, 2, 100}) {
    auto durations = store->GetTopDurationReports(n);
    ASSERT_TRUE(durations);
    EXPECT_TRUE(durations->empty()) << n;
  }
}

TEST_F(QueryTest, TopNumberIsCheckedBeforeTheStore) {
  // New alone does not initialise the store. So a valid n reaches the initialisation check, while
  // an n of 0 or less is refused first, with its own error kind.
  auto store = dbservice::New(path_);
  ASSERT_TRUE(store);
  for (std::int64_t n : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN}) {
    auto durations = (*store)->GetTopDurationReports(n);
    ASSERT_FALSE(durations);
    EXPECT_EQ(durations.error().Message(), "n must be > 0");
    EXPECT_TRUE(util::Is(durations.error(), dbservice::kBadTopNumber));
    auto errors = (*store)->GetTopErrorReports(n);
    ASSERT_FALSE(errors);
    EXPECT_EQ(errors.error().Message(), "n must be > 0");
  }
  auto durations = (*store)->GetTopDurationReports(1);
  ASSERT_FALSE(durations);
  EXPECT_EQ(durations.error().Message(), "database is not initialized");
  EXPECT_TRUE(util::Is(durations.error(), dbservice::kNotInitialized));
  auto errors = (*store)->GetTopErrorReports(1);
  ASSERT_FALSE(errors);
  EXPECT_TRUE(util::Is(errors.error(), dbservice::kNotInitialized));
  auto summary = (*store)->GetSummaryReport();
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().Message(), "database is not initialized");
}

TEST_F(QueryTest, DurationsAreSlowestFirstAndOnlyForUrlsWithASuccess) {
  auto store = MakeStore(
      path_, {kA, kB, kC, kD},
      {Success(kA, 300), Success(kB, 900), Success(kC, 500), Success(kC, 700), Failure(kD, 404, "404 Not Found")});
  using Rows = std::vector<std::pair<std::string, std::int64_t>>;
  // c's two successes average (500 + 700) / 2 = 600, which ranks it between b and a.
  EXPECT_EQ(flatten(*store->GetTopDurationReports(2)), (Rows{{kB, 900}, {kC, 600}}));
  // d failed every probe; its average_time of 0 does not bring it in.
  EXPECT_EQ(flatten(*store->GetTopDurationReports(10)), (Rows{{kB, 900}, {kC, 600}, {kA, 300}}));
}

TEST_F(QueryTest, ErrorReportsGroupKindsPerUrlInFirstSeenOrder) {
  auto store =
      MakeStore(path_, {kA, kB, kC},
                {Failure(kA, 500, "500 Internal Server Error"), Failure(kA, 404, "404 Not Found"),
                 Failure(kA, 500, "500 Internal Server Error"), Failure(kB, 404, "404 Not Found"), Success(kC, 10)});
  auto reports = store->GetTopErrorReports(3);
  ASSERT_TRUE(reports);
  // count_errors is the URL's failures (3), not its number of kinds (2); c
  // fills the inner list but has no links, so it brings no report.
  const std::vector<Report> want{
      {kA, 3, {{500, "500 Internal Server Error"}, {404, "404 Not Found"}}},
      {kB, 1, {{404, "404 Not Found"}}},
  };
  EXPECT_EQ(flatten(*reports), want);
  // Unchanged data gives the same reports in the same order.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(flatten(*store->GetTopErrorReports(3)), want);
}

TEST_F(QueryTest, ErrorReportsTakeTheMostFailingUrls) {
  std::vector<common::Result> outcomes;
  const std::vector<std::string> urls{kA, kB, kC, kD, kE};
  for (std::size_t i = 0; i < urls.size(); ++i) {
    // URL i gets i + 1 failures, so e has 5, d has 4 and c has 3. The reports are sorted here
    // because only which URLs come back is checked, not their order.
    for (std::size_t k = 0; k <= i; ++k) outcomes.push_back(Failure(urls[i], 503, "503 Service Unavailable"));
  }
  auto store = MakeStore(path_, urls, outcomes);
  auto reports = store->GetTopErrorReports(3);
  ASSERT_TRUE(reports);
  std::vector<Report> got = flatten(*reports);
  std::sort(got.begin(), got.end(), [](const Report& x, const Report& y) { return x.countErrors > y.countErrors; });
  const Kind kind{503, "503 Service Unavailable"};
  EXPECT_EQ(got, (std::vector<Report>{{kE, 5, {kind}}, {kD, 4, {kind}}, {kC, 3, {kind}}}));
}

TEST_F(QueryTest, TopFailingUrlWithOnlyUnknownKindsGivesNoReport) {
  // Stores written before clashing kinds were linked by their code hold link
  // rows without a kind: b fails most, with only such links, so with n = 1
  // the list is empty.
  auto store = MakeStore(path_, {kA, kB}, {Failure(kA, 500, "500 T1")});
  {
    storefixture::Reader reader(path_);
    // Makes b fail twice, through two link rows whose error_id is NULL.
    ASSERT_TRUE(util::sqlite::Exec(reader.Db(),
                                   "UPDATE stats SET count_failed = 2 WHERE id = 2;"
                                   "INSERT INTO stats_error(stats_id, error_id) VALUES (2, NULL), (2, NULL);"));
  }
  auto one = store->GetTopErrorReports(1);
  ASSERT_TRUE(one);
  // b's two failures take the single place, and having no known kind it yields nothing; with n = 2
  // only a's report remains.
  EXPECT_TRUE(one->empty());
  EXPECT_EQ(flatten(*store->GetTopErrorReports(2)), (std::vector<Report>{{kA, 1, {{500, "500 T1"}}}}));
}

TEST_F(QueryTest, EveryUrlFailingWithACodeIsReportedWithItWhateverItsText) {
  // A hostile site's text met first for a code does not hide that code's
  // other failures; the kind keeps the first text.
  auto store = MakeStore(path_, {kA, kB, kC, kD},
                         {Failure(kA, 523, "523 Totally Fine"), Failure(kB, 523, "523 Origin Is Unreachable"),
                          Failure(kC, 404, "404 Not Found"), Failure(kD, 404, "404 Page Missing")});
  auto reports = store->GetTopErrorReports(4);
  ASSERT_TRUE(reports);
  std::vector<Report> got = flatten(*reports);
  std::sort(got.begin(), got.end(), [](const Report& x, const Report& y) { return x.url < y.url; });
  const Kind hostile{523, "523 Totally Fine"};
  const Kind missing{404, "404 Not Found"};
  // Each code is one kind carrying the text first stored for it, so b's 523 reads with a's text
  // and d's 404 with c's.
  EXPECT_EQ(got, (std::vector<Report>{{kA, 1, {hostile}}, {kB, 1, {hostile}}, {kC, 1, {missing}}, {kD, 1, {missing}}}));
}

TEST_F(QueryTest, FewerFailingUrlsThanAskedGiveFewerReports) {
  auto store = MakeStore(path_, {kA, kB, kC, kD},
                         {Failure(kA, 404, "404 Not Found"), Failure(kB, 410, "410 Gone"), Success(kC, 5)});
  auto reports = store->GetTopErrorReports(3);
  ASSERT_TRUE(reports);
  // Only a and b failed; c's success and d's lack of outcomes give no reports.
  EXPECT_EQ(reports->size(), 2u);
}

TEST_F(QueryTest, UrlsComeInIdOrderWithoutTheInitialisationTest) {
  auto store = MakeStore(path_, {kC, kA, kB, kA});
  // The repeated a is stored once, and URLs come in insertion order, c first.
  EXPECT_EQ(store->GetUrls(), (std::vector<std::string>{kC, kA, kB}));
}

TEST_F(QueryTest, DamagedLinkTableIsReportedNotPassedOffAsNoErrors) {
  {
    auto store = MakeStore(path_, {kA}, {Failure(kA, 404, "404 Not Found")});
    ASSERT_TRUE(store->Close());
  }
  // Overwrite the pages of stats_error and of its key index; the schema on
  // page 1 stays readable, so the store still counts as initialised.
  std::vector<std::int64_t> rootPages;
  std::int64_t pageSize = 0;
  {
    storefixture::Reader reader(path_);
    // tbl_name matches both the table and its key index, which gives the two root pages checked
    // below.
    auto root = util::sqlite::Stmt::Prepare(reader.Db(), "SELECT rootpage FROM sqlite_master WHERE tbl_name = ?;");
    ASSERT_TRUE(root && root->BindAll("stats_error"));
    while (root->Step().value_or(false)) rootPages.push_back(*root->Int(0));
    auto size = util::sqlite::Stmt::Prepare(reader.Db(), "PRAGMA page_size;");
    ASSERT_TRUE(size && size->Step().value_or(false));
    pageSize = *size->Int(0);
  }
  ASSERT_EQ(rootPages.size(), 2u);
  {
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    const std::string junk(static_cast<std::size_t>(pageSize), '\xff');
    for (std::int64_t page : rootPages) {
      // Pages are numbered from 1, so page p starts at (p - 1) × page size; each one is filled
      // with 0xff bytes.
      file.seekp((page - 1) * pageSize);
      file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
  }
  auto store = dbservice::New(path_);
  ASSERT_TRUE(store);
  ASSERT_EQ((*store)->IsInitialized(), true);
  auto reports = (*store)->GetTopErrorReports(5);
  ASSERT_FALSE(reports);
  // Reading the overwritten pages must surface SQLite's malformed-database error rather than an
  // empty list.
  EXPECT_NE(reports.error().Message().find("malformed"), std::string::npos) << reports.error().Message();
}

}  // namespace
