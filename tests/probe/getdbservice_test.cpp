/*
 * Tests getDBService, which opens the day's store at a path and, the first time, fills it with
 * each distinct URL of the list. A store already set up keeps its rows and its list is not read. A
 * list that cannot be read fails the call, leaving the store uninitialised with no descriptor
 * open. A damaged, wrongly shaped or vanished store is reported with one line on stdout, moved
 * aside under a suffix naming the fault and replaced, both at opening and when a run's outcomes
 * meet the damage. Helpers build, damage and inspect stores on connections of their own.
 */
#include "probe/getdbservice.hpp"

#include "support/tempdir.hpp"
#include "util/sqlite.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::WriteFile;

// How many of our descriptors lead to `path`: a closed store leaves none.
int openHandles(const std::string& path) {
  int count = 0;
  std::error_code ec;
  // Each entry of /proc/self/fd links to what that descriptor holds. The error_code overloads keep
  // an unreadable /proc, or a descriptor closed mid-scan, from throwing, and a failed read_symlink
  // gives an empty path that matches nothing.
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code linkEc;
    if (fs::read_symlink(it->path(), linkEc) == fs::path(path)) ++count;
  }
  return count;
}

// Opens the store at `path` on its own and tells whether it holds the schema.
bool isInitialized(const std::string& path) {
  // Gives false when the store cannot be opened or the schema check itself fails; the result of
  // Close is ignored.
  auto db = dbservice::New(path);
  if (!db) return false;
  auto initialized = (*db)->IsInitialized();
  (void)(*db)->Close();
  return initialized && *initialized;
}

class GetDBServiceTest : public testing::Test {
 protected:
  TempDir dir_;
  const std::string dbPath_ = dir_.File("rvx-db-2024-03-01.sqlite");
  const std::string listPath_ = dir_.File("domains.csv");
};

TEST_F(GetDBServiceTest, NewDayStoreIsFilledOnceWithEachDistinctUrl) {
  WriteFile(listPath_, "https://a.example\n\nhttps://b.example\n https://a.example\n\"\"\nhttps://a.example\n");
  auto db = probe::getDBService(dbPath_, listPath_);
  ASSERT_TRUE(db) << db.error().Message();
  auto urls = (*db)->GetUrls();
  ASSERT_TRUE(urls);
  EXPECT_EQ(*urls, (std::vector<std::string>{"https://a.example", "https://b.example", " https://a.example", ""}));
  // The open store holds at least one descriptor to its file, and Close must release every one.
  EXPECT_GT(openHandles(dbPath_), 0);
  ASSERT_TRUE((*db)->Close());
  EXPECT_EQ(openHandles(dbPath_), 0);

  // A later list reaches the probes but not the store's rows; nor is it read.
  WriteFile(listPath_, "https://c.example\n");
  auto again = probe::getDBService(dbPath_, listPath_);
  ASSERT_TRUE(again);
  // Still the four first rows, because a store already initialised does not take the new list.
  EXPECT_EQ((*again)->GetUrls()->size(), 4u);
  ASSERT_TRUE((*again)->Close());
  fs::remove(listPath_);
  // The open succeeds even with the list deleted, so the list is not read at all once the store is
  // set up.
  auto withoutList = probe::getDBService(dbPath_, listPath_);
  ASSERT_TRUE(withoutList) << withoutList.error().Message();
  ASSERT_TRUE((*withoutList)->Close());
}

TEST_F(GetDBServiceTest, EmptyListGivesAnInitialisedStoreThatStaysEmpty) {
  WriteFile(listPath_, "");
  auto db = probe::getDBService(dbPath_, listPath_);
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_TRUE((*db)->GetUrls()->empty());
  ASSERT_TRUE((*db)->Close());

  // An empty list still marks the store initialised, so a list written afterwards is ignored like
  // any other.
  WriteFile(listPath_, "https://late.example\n");
  auto later = probe::getDBService(dbPath_, listPath_);
  ASSERT_TRUE(later);
  EXPECT_TRUE((*later)->GetUrls()->empty());
  ASSERT_TRUE((*later)->Close());
}

TEST_F(GetDBServiceTest, ListThatCannotBeReadLeavesTheStoreUninitialisedAndClosed) {
  const struct {
    const char* name;
    std::string content;  // nothing written when empty
    std::string error;
  } cases[] = {
      {"missing list", "", "open " + listPath_ + ": No such file or directory"},
      {"field count", "https://a.example,1\nhttps://b.example,2\nhttps://c.example\n",
       "record on line 3: wrong number of fields"},
      {"bare quote", "https://a.example\nhttps://b.example/\"\n",
       "parse error on line 2, column 19: bare \" in non-quoted-field"},
  };
  for (const auto& c : cases) {
    fs::remove(listPath_);
    if (!c.content.empty()) WriteFile(listPath_, c.content);
    // Every run fails the same way until the list is fixed.
    for (int run = 0; run < 2; ++run) {
      auto db = probe::getDBService(dbPath_, listPath_);
      ASSERT_FALSE(db) << c.name;
      EXPECT_EQ(db.error().Message(), c.error) << c.name;
      // A failed call must leave no descriptor to the store open; the schema is then checked on a
      // fresh connection.
      EXPECT_EQ(openHandles(dbPath_), 0) << c.name;
    }
    EXPECT_FALSE(isInitialized(dbPath_)) << c.name;
  }

  WriteFile(listPath_, "https://a.example\n");
  // Once the list reads, the same store is filled at the next call.
  auto fixed = probe::getDBService(dbPath_, listPath_);
  ASSERT_TRUE(fixed) << fixed.error().Message();
  EXPECT_EQ(*(*fixed)->GetUrls(), std::vector<std::string>{"https://a.example"});
  ASSERT_TRUE((*fixed)->Close());
}

TEST_F(GetDBServiceTest, StoreThatCannotBeOpenedGivesItsError) {
  WriteFile(listPath_, "https://a.example\n");
  // The parent directory is missing: the call must fail with some message and must not create that
  // directory.
  auto db = probe::getDBService(dir_.File("no-such-dir/rvx-db.sqlite"), listPath_);
  ASSERT_FALSE(db);
  EXPECT_FALSE(db.error().Message().empty());
  EXPECT_FALSE(fs::exists(dir_.File("no-such-dir")));
}

// A store made outside the daemon's run: one that this process has not
// opened through getDBService yet, as at the daemon's start.
void makeStore(const std::string& path, int urls) {
  // Two hundred URLs of over 100 bytes each give the file several pages for the damage below to
  // hit.
  auto db = dbservice::New(path);
  ASSERT_TRUE(db);
  std::vector<std::string> list;
  for (int i = 0; i < urls; ++i)
    list.push_back("https://site-" + std::to_string(i) + ".example/" + std::string(100, 'p'));
  ASSERT_TRUE((*db)->Init(list));
  ASSERT_TRUE((*db)->Close());
}

void overwrite(const std::string& path, std::size_t offset, const std::string& bytes) {
  // Opening for both input and output keeps the existing bytes, so only the range written changes;
  // the file must already exist.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(GetDBServiceTest, DamagedStoreIsMovedAsideSaidOnceAndTheDayGoesOnInANewStore) {
  const struct {
    const char* what;
    std::function<void(const std::string&)> damage;
    std::string kind;
    std::string said;
  } cases[] = {
      {"random bytes", [](const std::string& path) { WriteFile(path, std::string(4096, 'x')); }, "not-a-database",
       "not a database"},
      {"bad header",
       [](const std::string& path) {
         makeStore(path, 200);
         // Replaces the start of SQLite's header string, so the file is no longer taken for a
         // database.
         overwrite(path, 0, "SQLite format 4");
       },
       "not-a-database", "not a database"},
      {"page overwritten",
       [](const std::string& path) {
         makeStore(path, 200);
         // Fills the fourth 4096-byte page with one repeated byte while the header stays valid.
         overwrite(path, 3 * 4096, std::string(4096, '\x5a'));
       },
       "corrupt", "corrupt"},
      {"cut short",
       [](const std::string& path) {
         makeStore(path, 200);
         fs::resize_file(path, fs::file_size(path) / 2);
       },
       "corrupt", "corrupt"},
      {"wrong schema",
       [](const std::string& path) {
         auto db = util::sqlite::Open(path);
         ASSERT_TRUE(db);
         // A WAL-mode database with a stats table whose columns differ from the store's.
         ASSERT_TRUE(util::sqlite::Exec(
             db->get(), "PRAGMA journal_mode=WAL; CREATE TABLE stats (id INTEGER PRIMARY KEY, url VARCHAR);"));
       },
       "wrong-schema", "not of the store's schema"},
  };
  WriteFile(listPath_, "https://a.example\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("rvx-db-2024-03-01.sqlite");
    c.damage(path);
    // The original bytes are kept to check that the moved-aside file is the damaged one,
    // unchanged.
    const std::string before = testsupport::ReadFile(path);
    testing::internal::CaptureStdout();
    auto db = probe::getDBService(path, listPath_);
    const std::string said = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(db) << db.error().Message();
    EXPECT_EQ(*(*db)->GetUrls(), std::vector<std::string>{"https://a.example"});
    ASSERT_TRUE((*db)->Close());
    // The path of the store, a dot, the kind of damage and -1.
    const std::string aside = path + "." + c.kind + "-1";
    EXPECT_EQ(said, "ERROR: the day's store " + path + " is " + c.said + ": moved aside to " + aside +
                        "; the day goes on in a new store\n");
    EXPECT_EQ(testsupport::ReadFile(aside), before);

    // The next run finds the new store whole and says nothing.
    testing::internal::CaptureStdout();
    auto next = probe::getDBService(path, listPath_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(next);
    ASSERT_TRUE((*next)->Close());
  }
}

// A finished failed probe with status 523, used as each outcome below.
common::Result refused(const std::string& url) {
  return common::Result{.URL = url,
                        .Duration = 0,
                        .Status = "523 Origin Is Unreachable",
                        .StatusCode = 523,
                        .HasError = true,
                        .Done = true};
}

// The outcomes the store at `path` counts, read on a connection of its own.
std::int64_t outcomesIn(const std::string& path) {
  // -1 marks any failure to open, prepare or query, so it cannot be taken for a count; COALESCE
  // turns a SUM over no rows into 0.
  auto db = util::sqlite::OpenReadOnly(path);
  if (!db) return -1;
  auto stmt = util::sqlite::Stmt::Prepare(
      db->get(), "SELECT COALESCE(SUM(count_successful + count_failed + count_undone), 0) FROM stats");
  if (!stmt) return -1;
  auto count = stmt->QueryIntWith();
  return count ? *count : -1;
}

// Overwrites the first page of the URL table and of its index, which each
// outcome reads, and no other: the store's header and schema stay whole.
void damageUrlPages(const std::string& path) {
  auto db = util::sqlite::OpenReadOnly(path);
  ASSERT_TRUE(db);
  // rootpage counts from 1, so page p starts at byte (p - 1) * 4096, and exactly the stats table
  // and its URL index must be found.
  auto stmt = util::sqlite::Stmt::Prepare(
      db->get(), "SELECT rootpage FROM sqlite_master WHERE name IN ('stats', 'stats_url_index')");
  ASSERT_TRUE(stmt);
  std::vector<std::int64_t> pages;
  while (*stmt->Step()) pages.push_back(*stmt->Int(0));
  ASSERT_EQ(pages.size(), 2u);
  for (const std::int64_t page : pages)
    overwrite(path, static_cast<std::size_t>(page - 1) * 4096, std::string(4096, '\x5a'));
}

TEST_F(GetDBServiceTest, DamageOrLossMetByARunsOutcomesReplacesTheStoreAtOnceAndTheOutcomesAreKept) {
  const struct {
    const char* what;
    std::function<void(const std::string&)> damage;  // done while the run has the store open
    std::string aside;                               // the moved file's suffix; none when it vanished
    std::string said;
  } cases[] = {
      {"page overwritten", damageUrlPages, ".corrupt-1",
       "is corrupt: moved aside to {aside}; the day goes on in a new store"},
      {"table dropped",
       [](const std::string& path) {
         auto other = util::sqlite::Open(path);
         ASSERT_TRUE(other);
         ASSERT_TRUE(util::sqlite::Exec(other->get(), "DROP TABLE stats_error;"));
       },
       ".wrong-schema-1", "is not of the store's schema: moved aside to {aside}; the day goes on in a new store"},
      {"deleted",
       [](const std::string& path) {
         // Also removes the WAL and shared-memory files, so nothing of the store is left while the
         // run still holds it open.
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
       },
       "", "vanished during the run; the run goes on in a new store"},
  };
  WriteFile(listPath_, "https://a.example\nhttps://b.example\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("rvx-db-2024-03-01.sqlite");
    // An earlier run has opened the store whole: this run looks at its schema only.
    auto earlier = probe::getDBService(path, listPath_);
    ASSERT_TRUE(earlier);
    ASSERT_TRUE((*earlier)->Close());
    auto db = probe::getDBService(path, listPath_);
    ASSERT_TRUE(db) << db.error().Message();
    c.damage(path);

    const std::vector<common::Outcome> group{{refused("https://a.example")}, {refused("https://b.example")}};
    testing::internal::CaptureStdout();
    // A batch of two and then one single outcome: all three must succeed, only one line may be
    // said, and all three must end in the new store.
    const auto answers = (*db)->UpdateStatistics(group);
    ASSERT_TRUE((*db)->UpdateStatistic(group[0]));
    const std::string said = testing::internal::GetCapturedStdout();
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& answer : answers) EXPECT_TRUE(answer) << answer.error().Message();
    std::string expected = c.said;
    // 7 is the length of "{aside}", which is replaced by the moved file's path.
    if (!c.aside.empty()) expected.replace(expected.find("{aside}"), 7, path + c.aside);
    EXPECT_EQ(said, "ERROR: the day's store " + path + " " + expected + "\n");
    ASSERT_TRUE((*db)->Close());
    EXPECT_EQ(outcomesIn(path), 3);
    if (!c.aside.empty()) {
      EXPECT_TRUE(fs::exists(path + c.aside));
    }

    // The next run finds the new store whole and says nothing.
    testing::internal::CaptureStdout();
    auto next = probe::getDBService(path, listPath_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(next);
    ASSERT_TRUE((*next)->Close());
  }
}

TEST_F(GetDBServiceTest, StoreThatVanishedSinceTheLastRunIsSaidOnceAndBegunAnew) {
  WriteFile(listPath_, "https://a.example\n");
  auto first = probe::getDBService(dbPath_, listPath_);
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->Close());
  fs::remove(dbPath_);
  // The first call reports the lost store and the second says nothing; both calls refill it from
  // the list.
  for (const std::string& said :
       {"ERROR: the day's store " + dbPath_ + " vanished since it was opened; a new one is begun\n", std::string()}) {
    testing::internal::CaptureStdout();
    auto db = probe::getDBService(dbPath_, listPath_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), said);
    ASSERT_TRUE(db);
    EXPECT_EQ(*(*db)->GetUrls(), std::vector<std::string>{"https://a.example"});
    ASSERT_TRUE((*db)->Close());
  }
}

}  // namespace

namespace {

// A transition's `to`, as the writer publishes it.
class KeepingSink final : public dbservice::TransitionSink {
 public:
  // Keeps only the target state of each transition, in the order published.
  void Publish(const dbservice::Transition& t) override { to.push_back(t.to); }
  std::vector<dbservice::SiteState> to;
};

TEST_F(GetDBServiceTest, ANewDaysStoreStartsFromTheStatesOfTheDayBefore) {
  const std::string yesterday = dir_.File("rvx-db-2024-02-29.sqlite");
  WriteFile(listPath_, "https://a.example\nhttps://b.example\n");
  {
    auto db = probe::getDBService(yesterday, listPath_);
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE((*db)->UpdateStatistic({refused("https://a.example")}));
    ASSERT_TRUE((*db)->UpdateStatistic({refused("https://a.example")}));
    ASSERT_TRUE((*db)->Close());
  }
  KeepingSink sink;
  // sink is declared before db, so the store is destroyed before the sink it publishes to.
  auto db = probe::getDBService(dbPath_, listPath_, dbservice::StateTracking{{.downAfter = 2, .upAfter = 1}, &sink});
  ASSERT_TRUE(db) << db.error().Message();
  // Already down: one more failure is no news, and the first success is.
  ASSERT_TRUE((*db)->UpdateStatistic({refused("https://a.example")}));
  // A single failure of b stays below downAfter 2, so nothing is published for it either.
  ASSERT_TRUE((*db)->UpdateStatistic({refused("https://b.example")}));
  EXPECT_TRUE(sink.to.empty());
  ASSERT_TRUE((*db)->UpdateStatistic({common::Result{.URL = "https://a.example",
                                                     .Duration = 1000,
                                                     .Status = "200 OK",
                                                     .StatusCode = 200,
                                                     .HasError = false,
                                                     .Done = true}}));
  // With upAfter 1, the first success of a is enough to publish Up.
  EXPECT_EQ(sink.to, std::vector<dbservice::SiteState>{dbservice::SiteState::Up});
  ASSERT_TRUE((*db)->Close());
}

}  // namespace
