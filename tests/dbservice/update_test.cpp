/*
 * Tests of the statistics store's update path. MakeStore builds a database file holding URL rows
 * and applies the given outcomes, and a separate Reader opened on the same file checks the stored
 * rows. The tests cover millisecond totals and averages, undone versus failed outcomes,
 * de-duplication and linking of error kinds, the status-text cap, unknown URLs and a missing
 * schema. They also check per-outcome rollback inside a group and exact counters under concurrent
 * writers.
 */
#include "dbservice/service.hpp"
#include "dbservice/storefixture.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using storefixture::Failure;
using storefixture::LinkRow;
using storefixture::MakeStore;
using storefixture::Reader;
using storefixture::Success;
using storefixture::Undone;

const std::string kA = "https://a.example";
const std::string kB = "https://b.example";
const std::string kC = "https://c.example";

class UpdateTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  const std::string path_ = dir_.File("db.sqlite");
};

TEST_F(UpdateTest, SuccessesAddWholeMicrosecondsAndRecomputeTheAverage) {
  common::Result precise = Success(kA, 0);
  // 1'234'567 microseconds is stored as 1234: the duration is divided by 1000 and the remainder
  // dropped.
  precise.Duration = 1'234'567;
  common::Result sub = Success(kC, 0);
  sub.Duration = 999;
  auto store = MakeStore(path_, {kA, kB, kC}, {precise, Success(kB, 1000), Success(kB, 2000), sub});
  Reader reader(path_);
  EXPECT_EQ(reader.Row(kA)->overallRequestsTime, 1234);
  EXPECT_EQ(reader.Row(kA)->averageTime, 1234);
  EXPECT_EQ(reader.Row(kB)->overallRequestsTime, 3000);
  EXPECT_EQ(reader.Row(kB)->averageTime, 1500);
  EXPECT_EQ(reader.Row(kC)->overallRequestsTime, 0);
  EXPECT_EQ(reader.Row(kC)->countSuccessful, 1);

  ASSERT_TRUE(store->UpdateStatistic({Success(kB, 1)}));
  const auto b = *reader.Row(kB);
  EXPECT_EQ(b.overallRequestsTime, 3001);
  EXPECT_EQ(b.countSuccessful, 3);
  // (1000 + 2000 + 1) / 3 = 3001 / 3, truncated to 1000, because the average is recomputed from
  // the totals with integer division.
  EXPECT_EQ(b.averageTime, 1000);
  EXPECT_EQ(b.countFailed + b.countUndone, 0);
}

TEST_F(UpdateTest, NotDoneCountsAsUndoneWhateverHasErrorSays) {
  common::Result undoneWithError = Failure(kA, 523, "523 Origin Is Unreachable");
  // Done=false decides the outcome on its own: this failure is counted as undone, and it writes no
  // error kind and no link.
  undoneWithError.Done = false;
  auto store = MakeStore(path_, {kA}, {undoneWithError, Undone(kA)});
  Reader reader(path_);
  EXPECT_EQ(reader.Row(kA), (storefixture::StatsRow{.id = 1, .url = kA, .countUndone = 2}));
  EXPECT_TRUE(reader.Errors().empty());
  EXPECT_TRUE(reader.Links().empty());
}

TEST_F(UpdateTest, RepeatedKindIsStoredAndLinkedOnce) {
  auto store = MakeStore(
      path_, {kA, kB},
      {Failure(kA, 404, "404 Not Found"), Failure(kA, 404, "404 Not Found"), Failure(kB, 404, "404 Not Found")});
  Reader reader(path_);
  EXPECT_EQ(reader.Row(kA)->countFailed, 2);
  EXPECT_EQ(reader.Errors(), (std::vector<storefixture::ErrorRow>{{1, 404, "404 Not Found"}}));
  // Links are {stats id, error id}: A (1) and B (2) share kind 1, and A's second 404 adds no
  // second link.
  EXPECT_EQ(reader.Links(), (std::vector<LinkRow>{{1, 1}, {2, 1}}));
}

TEST_F(UpdateTest, KindClashingOnCodeOrTextIsLinkedToTheKindOfItsCode) {
  // Traced: "500 T1" creates kind 1. B's "500 T2" reuses kind 1 because code 500 already has a
  // kind. C's 502 carries text that 500 owns, so kind 2 is stored as "502". A's "502 Bad Gateway"
  // then links to kind 2.
  auto store = MakeStore(path_, {kA, kB, kC},
                         {Failure(kA, 500, "500 T1"), Failure(kB, 500, "500 T2"), Failure(kB, 500, "500 T2"),
                          Failure(kC, 502, "500 T1"), Failure(kA, 502, "502 Bad Gateway")});
  Reader reader(path_);
  // The first text met for a code is the one the day keeps; a code whose
  // text another code owns is kept under its bare number.
  EXPECT_EQ(reader.Errors(), (std::vector<storefixture::ErrorRow>{{1, 500, "500 T1"}, {2, 502, "502"}}));
  EXPECT_EQ(reader.Row(kB)->countFailed, 2);
  EXPECT_EQ(reader.Row(kC)->countFailed, 1);
  // Every failing URL is linked once to the kind of each code it failed with.
  EXPECT_EQ(reader.Links(), (std::vector<LinkRow>{{1, 1}, {2, 1}, {3, 2}, {1, 2}}));
}

TEST_F(UpdateTest, StatusTextIsKeptToItsCapCutBetweenCharacters) {
  const std::string fill(100'000, 'b');
  // 255 bytes, then a two-byte character the cap would split.
  const std::string split = "599 " + std::string(251, 'a');
  // 253 bytes, then a three-byte character that ends at the cap.
  const std::string whole = "598 " + std::string(249, 'a') + "\u20ac";
  // whole.size() is 256, so the cap is 256 bytes and the text is cut back to the last complete
  // character. The é would end at byte 257 and is dropped, while the € ends exactly at the cap and
  // is kept.
  auto store =
      MakeStore(path_, {kA, kB}, {Failure(kA, 599, split + "\u00e9" + fill), Failure(kB, 598, whole + "zz" + fill)});
  Reader reader(path_);
  EXPECT_EQ(reader.Errors(), (std::vector<storefixture::ErrorRow>{{1, 599, split}, {2, 598, whole}}));
  EXPECT_EQ(whole.size(), 256u);
}

TEST_F(UpdateTest, UrlWithoutRowChangesNoCounter) {
  const std::string stranger = "https://not-in-the-list.example";
  auto store = MakeStore(path_, {kA});
  for (const common::Result& r : {Success(stranger, 5), Undone(stranger), Failure(stranger, 503, "503 Busy")}) {
    // Each update succeeds even though the URL has no stats row.
    EXPECT_TRUE(store->UpdateStatistic({r}));
  }
  Reader reader(path_);
  EXPECT_EQ(reader.Stats(), (std::vector<storefixture::StatsRow>{{.id = 1, .url = kA}}));
  EXPECT_EQ(reader.Errors(), (std::vector<storefixture::ErrorRow>{{1, 503, "503 Busy"}}));
  // The error kind is still stored, and its link carries a null stats id because there is no row
  // to point at.
  EXPECT_EQ(reader.Links(), (std::vector<LinkRow>{{std::nullopt, 1}}));
}

TEST_F(UpdateTest, StoreWithoutSchemaRefusesEveryUpdateAndStaysUnchanged) {
  // New opens a file that has no schema, so nothing below can find the tables.
  auto store = dbservice::New(path_);
  ASSERT_TRUE(store);
  const auto before = testsupport::ReadFile(path_);
  for (const common::Result& r : {Success(kA, 5), Undone(kA), Failure(kA, 404, "404 Not Found")}) {
    auto updated = (*store)->UpdateStatistic({r});
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().Message(), "database is not initialized");
    EXPECT_TRUE(util::Is(updated.error(), dbservice::kNotInitialized));
  }
  ASSERT_TRUE((*store)->Close());
  // Comparing the raw bytes after Close shows that the refused updates wrote nothing at all.
  EXPECT_EQ(testsupport::ReadFile(path_), before);

  // A store whose file is removed after setup is also reported as not initialized.
  auto deleted = MakeStore(dir_.File("deleted.sqlite"), {kA});
  std::filesystem::remove(dir_.File("deleted.sqlite"));
  auto updated = deleted->UpdateStatistic({Success(kA, 5)});
  ASSERT_FALSE(updated);
  EXPECT_TRUE(util::Is(updated.error(), dbservice::kNotInitialized));
}

TEST_F(UpdateTest, AGroupKeepsEachOutcomeWholeAndRollsBackOnlyTheOneThatFails) {
  auto store = MakeStore(path_, {kA, kB, kC});
  Reader reader(path_);
  // B's link is refused: its counter and its kind, written before the link
  // by the same outcome, must go with it, and A and C must stay.
  ASSERT_TRUE(util::sqlite::Exec(reader.Db(),
                                 "CREATE TRIGGER refuse BEFORE INSERT ON stats_error WHEN NEW.stats_id = 2 "
                                 "BEGIN SELECT RAISE(ABORT, 'link refused'); END;"));
  const common::Result a = Success(kA, 10);
  const common::Result b = Failure(kB, 500, "500 Boom");
  const common::Result c = Failure(kC, 404, "404 Not Found");
  // A appears twice, so it is counted twice (count 2, total 20 ms).
  const common::Outcome group[] = {{a}, {b}, {c}, {a}};
  // Each outcome gets its own answer at the same index. B's failure undoes B's counter and B's
  // kind but leaves A and C applied.
  const auto answers = store->UpdateStatistics(group);
  ASSERT_EQ(answers.size(), 4U);
  EXPECT_TRUE(answers[0] && answers[2] && answers[3]);
  ASSERT_FALSE(answers[1]);
  EXPECT_EQ(answers[1].error().Message(), "link refused");
  EXPECT_EQ(reader.Stats(),
            (std::vector<storefixture::StatsRow>{
                {.id = 1, .url = kA, .overallRequestsTime = 20, .countSuccessful = 2, .averageTime = 10},
                {.id = 2, .url = kB},
                {.id = 3, .url = kC, .countFailed = 1}}));
  // The only kind left is C's 404, with id 1: B's 500 kind was rolled back with its link.
  EXPECT_EQ(reader.Errors(), (std::vector<storefixture::ErrorRow>{{1, 404, "404 Not Found"}}));
  EXPECT_EQ(reader.Links(), (std::vector<LinkRow>{{3, 1}}));
}

// A scratch directory in memory when the host has one: every update commits
// with a sync, and thousands of syncs on a disk would only measure the disk.
class MemoryDir {
 public:
  // mkdtemp overwrites the XXXXXX suffix in place to create a unique directory. If that fails, the
  // test aborts because it has nowhere to write.
  MemoryDir() {
    const bool shm = std::filesystem::is_directory("/dev/shm");
    std::string pattern = (shm ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path()).string() +
                          "/rvx-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~MemoryDir() {
    std::error_code ec;
    // The error_code overload is used so that a failed cleanup cannot throw out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Eight threads each apply 1000 single updates to 100 URLs. The expected rows are summed serially
// from the same deterministic outcomes, so any lost or doubled update shows as a mismatch.
TEST(UpdateConcurrencyTest, ManyThreadsKeepEveryCounterExact) {
  MemoryDir dir;
  const std::string path = dir.File("db.sqlite");
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1000;
  constexpr int kUrls = 100;
  std::vector<std::string> urls;
  for (int i = 0; i < kUrls; ++i) urls.push_back("https://site" + std::to_string(i) + ".example");
  auto store = MakeStore(path, urls);

  // Outcome i of thread t: a success, failure or undone probe whose kind,
  // URL and duration follow from (t, i), so the expected rows can be summed.
  auto outcome = [&](int t, int i) {
    const std::string& url = urls[static_cast<std::size_t>((t * 37 + i) % kUrls)];
    // (t + i) % 4 gives 0 for a failure, 1 for undone and 2 or 3 for a success. For example, t=1,
    // i=2 picks URL index (37+2)%100 = 39 and gives a success of 100 + (131+34)%5000 = 265 µs,
    // which adds 0 ms.
    switch ((t + i) % 4) {
      case 0: return Failure(url, 400 + (i % 5), std::to_string(400 + (i % 5)) + " Err");
      case 1: return Undone(url);
      default: return Success(url, 100 + (t * 131 + i * 17) % 5000);
    }
  };
  std::map<std::string, storefixture::StatsRow> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const common::Result r = outcome(t, i);
      auto& row = want[r.URL];
      if (!r.Done) {
        ++row.countUndone;
      } else if (r.HasError) {
        ++row.countFailed;
      } else {
        ++row.countSuccessful;
        // This mirrors the store's truncation to whole milliseconds for each outcome, not for the
        // sum.
        row.overallRequestsTime += r.Duration / 1000;
      }
    }
  }

  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread writes only its own slot of failures, so the counters need no lock.
        if (!store->UpdateStatistic({outcome(t, i)})) ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));

  Reader reader(path);
  const auto rows = reader.Stats();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kUrls));
  for (const auto& row : rows) {
    const auto& w = want[row.url];
    EXPECT_EQ(row.countSuccessful, w.countSuccessful) << row.url;
    EXPECT_EQ(row.countFailed, w.countFailed) << row.url;
    EXPECT_EQ(row.countUndone, w.countUndone) << row.url;
    EXPECT_EQ(row.overallRequestsTime, w.overallRequestsTime) << row.url;
    // The average must equal the stored total divided by the count, or 0 when there is no success.
    EXPECT_EQ(row.averageTime, row.countSuccessful ? row.overallRequestsTime / row.countSuccessful : 0) << row.url;
  }
  // The failure texts are "<code> Err" for the five codes 400 to 404, so exactly five kinds exist.
  EXPECT_EQ(reader.Errors().size(), 5u);
}

}  // namespace
