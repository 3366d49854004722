/*
 * Tests the store's lifecycle through dbservice::New, Init, InitFrom, UpdateStatistic, GetUrls and
 * Close, each on a file in a fresh temporary directory. Stores are built with MakeStore and read
 * back through a separate Reader connection, so assertions see what the file holds. Several tests
 * delete the file or change the schema from outside and expect IsInitialized to notice at once.
 * The WithTxTest fixture drives withTx directly on a raw connection: it commits on success, rolls
 * back with the function's own error, puts a failed rollback's message first, and skips the
 * function when BEGIN fails.
 */
#include "dbservice/service.hpp"

#include "dbservice/internal.hpp"
#include "dbservice/storefixture.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using storefixture::MakeStore;
using storefixture::Reader;

// The file is on disk straight after New, yet IsInitialized is false and reads fail until Init
// builds the schema. Close on such a store still succeeds.
TEST(StoreTest, NewCreatesAnEmptyFileThatIsNotInitialized) {
  testsupport::TempDir dir;
  const std::string path = dir.File("rvx-db-2024-03-01.sqlite");
  auto store = dbservice::New(path);
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ((*store)->IsInitialized(), false);
  // No table is made by opening.
  auto urls = (*store)->GetUrls();
  ASSERT_FALSE(urls);
  // GetUrls reads the stats table, and its error carries SQLite's own message unchanged.
  EXPECT_EQ(urls.error().Message(), "no such table: stats");
  EXPECT_TRUE((*store)->Close());
}

// Both failures come from New itself, not from a later call. A missing parent directory fails the
// open. A file of 4096 'x' bytes lacks the SQLite header, and this shows only once New reads from
// the file.
TEST(StoreTest, NewFailsOnAFileItCannotUse) {
  testsupport::TempDir dir;
  auto missingDir = dbservice::New(dir.File("no-such-dir/db.sqlite"));
  ASSERT_FALSE(missingDir);
  EXPECT_EQ(missingDir.error().Message(), "unable to open database file");

  testsupport::WriteFile(dir.File("junk.sqlite"), std::string(4096, 'x'));
  auto junk = dbservice::New(dir.File("junk.sqlite"));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().Message(), "file is not a database");
}

// The one outcome forces a write, so the -wal and -shm files exist by the time their permissions
// are read. All three must be 0600, owner read and write only.
TEST(StoreTest, NewStoreAndItsLogAreForTheirOwnerAlone) {
  testsupport::TempDir dir;
  const std::string path = dir.File("db.sqlite");
  auto store = MakeStore(path, {"https://a.example"}, {storefixture::Success("https://a.example", 5)});
  for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
    EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0600)) << file;
  }
}

// The journal mode is queried on a separate Reader connection. Write-ahead mode is recorded in the
// file itself, so any connection opening it reports wal.
TEST(StoreTest, FileIsInWriteAheadMode) {
  testsupport::TempDir dir;
  const std::string path = dir.File("db.sqlite");
  auto store = MakeStore(path, {"https://a.example"});
  Reader reader(path);
  auto stmt = util::sqlite::Stmt::Prepare(reader.Db(), "PRAGMA journal_mode;");
  ASSERT_TRUE(stmt);
  ASSERT_EQ(stmt->Step(), true);
  EXPECT_EQ(stmt->Text(0), "wal");
}

// Each of the 4000 sites is updated in its own UpdateStatistic call, so each call is a separate
// commit.
TEST(StoreTest, LogOfALongRunStaysWithinItsCheckpointBound) {
  testsupport::TempDir dir;
  const std::string path = dir.File("db.sqlite");
  std::vector<std::string> urls;
  for (int i = 0; i < 4000; ++i) urls.push_back("https://site" + std::to_string(i) + ".example");
  auto store = MakeStore(path, urls);
  // Two passes: at least 8000 commits of a page each, twice the bound.
  for (int pass = 0; pass < 2; ++pass) {
    // The trailing 32 in the bound below is the write-ahead log's file header. The assertion holds
    // only if a checkpoint restarts the log from its start instead of letting it append past the
    // bound.
    for (const std::string& url : urls) ASSERT_TRUE(store->UpdateStatistic({storefixture::Success(url, 1)}));
  }
  // 4000 pages of log, a frame header each, and one commit's pages over.
  EXPECT_LE(std::filesystem::file_size(path + "-wal"), 4016u * (4096 + 24) + 32);
}

// Duplicates are dropped and ids follow first occurrence. For a, b, a, c, b, a gets id 1, b gets 2
// and c gets 3, and GetUrls returns them in that order.
TEST(StoreTest, InitStoresEachUrlOnceInOrderOfFirstOccurrence) {
  testsupport::TempDir dir;
  const std::string path = dir.File("db.sqlite");
  auto store = MakeStore(
      path, {"https://a.example", "http://b.example", "https://a.example", "https://c.example", "http://b.example"});
  EXPECT_EQ(store->GetUrls(), (std::vector<std::string>{"https://a.example", "http://b.example", "https://c.example"}));
  const auto rows = Reader(path).Stats();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (storefixture::StatsRow{.id = 1, .url = "https://a.example"}));
  EXPECT_EQ(rows[1], (storefixture::StatsRow{.id = 2, .url = "http://b.example"}));
  EXPECT_EQ(rows[2], (storefixture::StatsRow{.id = 3, .url = "https://c.example"}));
}

// A store initialised with an empty list still counts as initialised: the table exists with no
// rows. So a later Init succeeds and adds nothing.
TEST(StoreTest, InitOnAnInitialisedStoreChangesNothing) {
  testsupport::TempDir dir;
  const std::string empty = dir.File("empty.sqlite");
  auto emptyStore = MakeStore(empty, {});
  EXPECT_EQ(emptyStore->IsInitialized(), true);
  EXPECT_TRUE(emptyStore->Init({"https://late.example"}));
  EXPECT_EQ(emptyStore->GetUrls(), std::vector<std::string>{});

  const std::string full = dir.File("full.sqlite");
  auto store = MakeStore(full, {"https://a.example"}, {storefixture::Success("https://a.example", 10)});
  // A second Init neither adds b nor resets a's counters; the single stats row keeps the success
  // counted earlier.
  EXPECT_TRUE(store->Init({"https://b.example", "https://a.example"}));
  ASSERT_EQ(Reader(full).Stats().size(), 1u);
  EXPECT_EQ(Reader(full).Row("https://a.example")->countSuccessful, 1);

  // A second handle on the same file sees it initialised as well.
  auto again = MakeStore(full, {"https://c.example"});
  // MakeStore opens a new handle on the same file and calls Init with c. Init sees the existing
  // schema and keeps the stored list.
  EXPECT_EQ(again->GetUrls(), std::vector<std::string>{"https://a.example"});
}

// InitFrom gives the source a sink that adds one URL per call. When the source fails, the schema
// and every URL added before the failure are undone together, so the same handle can be
// initialised afterwards.
TEST(StoreTest, SourceFailingPartWayLeavesTheStoreAsItWas) {
  testsupport::TempDir dir;
  const std::string path = dir.File("db.sqlite");
  auto store = dbservice::New(path);
  ASSERT_TRUE(store);
  int calls = 0;
  auto init = (*store)->InitFrom([&calls](const dbservice::UrlSink& add) -> util::Expected<void> {
    ++calls;
    // RVX_TRY returns the sink's error from the lambda early, so a failed add also ends the
    // source.
    RVX_TRY(add("https://a.example"));
    RVX_TRY(add("https://b.example"));
    return util::Unexpected(util::Error::New("record on line 3: wrong number of fields"));
  });
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().Message(), "record on line 3: wrong number of fields");
  // Neither the schema nor the rows read before the failure were kept.
  EXPECT_EQ((*store)->IsInitialized(), false);
  EXPECT_FALSE((*store)->GetUrls());

  // A second InitFrom on the same handle succeeds, which shows the failed attempt left no table
  // behind. The duplicate b is dropped, leaving b then a.
  ASSERT_TRUE((*store)->InitFrom([](const dbservice::UrlSink& add) -> util::Expected<void> {
    for (const char* url : {"https://b.example", "https://a.example", "https://b.example"}) RVX_TRY(add(url));
    return {};
  }));
  EXPECT_EQ((*store)->GetUrls(), (std::vector<std::string>{"https://b.example", "https://a.example"}));
  // An initialised store does not read its source again.
  ASSERT_TRUE((*store)->InitFrom([&calls](const dbservice::UrlSink&) -> util::Expected<void> {
    ++calls;
    return {};
  }));
  // Only the failing first source incremented calls. The successful second source does not touch
  // the counter, and the third is never invoked.
  EXPECT_EQ(calls, 1);
}

// IsInitialized checks the file at the path rather than relying on the open connection. After the
// unlink the handle is still open, yet the store reports uninitialised, and UpdateStatistic fails
// with kNotInitialized, matched by kind through util::Is.
TEST(StoreTest, DeletedFileIsNotInitialized) {
  testsupport::TempDir dir;
  const std::string path = dir.File("db.sqlite");
  auto store = MakeStore(path, {"https://a.example"});
  ASSERT_EQ(store->IsInitialized(), true);
  std::filesystem::remove(path);
  EXPECT_EQ(store->IsInitialized(), false);
  auto updated = store->UpdateStatistic({storefixture::Success("https://a.example", 5)});
  ASSERT_FALSE(updated);
  EXPECT_TRUE(util::Is(updated.error(), dbservice::kNotInitialized));
}

// Dropping the url index on another connection makes the store uninitialised at once, and
// recreating it restores it. The earlier success is still counted, so countSuccessful reaches 2.
TEST(StoreTest, SchemaChangedByAnotherConnectionIsSeenByTheNextTest) {
  testsupport::TempDir dir;
  const std::string path = dir.File("db.sqlite");
  auto store = MakeStore(path, {"https://a.example"}, {storefixture::Success("https://a.example", 5)});
  ASSERT_EQ(store->IsInitialized(), true);
  {
    // The scope closes the other connection before the store checks the schema again.
    Reader other(path);
    ASSERT_TRUE(util::sqlite::Exec(other.Db(), "DROP INDEX stats_url_index;"));
  }
  EXPECT_EQ(store->IsInitialized(), false);
  auto updated = store->UpdateStatistic({storefixture::Success("https://a.example", 5)});
  ASSERT_FALSE(updated);
  EXPECT_TRUE(util::Is(updated.error(), dbservice::kNotInitialized));
  {
    Reader other(path);
    ASSERT_TRUE(util::sqlite::Exec(other.Db(), "CREATE UNIQUE INDEX stats_url_index ON stats(url);"));
  }
  EXPECT_EQ(store->IsInitialized(), true);
  EXPECT_TRUE(store->UpdateStatistic({storefixture::Success("https://a.example", 7)}));
  EXPECT_EQ(Reader(path).Row("https://a.example")->countSuccessful, 2);
}

// Each case writes a schema that lacks one required object or names the url index differently.
// Init then tries to build the schema and stops at the first object already present, with SQLite's
// "already exists" message. The store stays uninitialised and UpdateStatistic is refused.
TEST(StoreTest, PartialSchemaIsNotInitializedAndInitFails) {
  const std::string stats =
      "CREATE TABLE stats (id INTEGER PRIMARY KEY, url VARCHAR, overall_requests_time INTEGER DEFAULT 0, "
      "count_successful INTEGER DEFAULT 0, count_failed INTEGER DEFAULT 0, count_undone INTEGER DEFAULT 0, "
      "average_time INTEGER DEFAULT 0);";
  const std::string statsIndex = "CREATE UNIQUE INDEX stats_url_index ON stats(url);";
  const std::string error = "CREATE TABLE error (id INTEGER PRIMARY KEY, code INTEGER, description VARCHAR);";
  const std::string links =
      "CREATE TABLE stats_error (stats_id INTEGER, error_id INTEGER, PRIMARY KEY (stats_id, error_id));";
  struct Case {
    const char* name;
    std::string script;
  };
  // In the last case, stats(url) is indexed under the name stats_url_idx. An index on the right
  // column under another name does not make the store initialised.
  const Case cases[] = {
      {"three tables without the url index", stats + error + links},
      {"no stats table", error + links},
      {"no error table", stats + statsIndex + links},
      {"no link table", stats + statsIndex + error},
      {"the url index on another table's name", stats + error + links + "CREATE INDEX stats_url_idx ON stats(url);"},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    const std::string path = dir.File("db.sqlite");
    {
      Reader raw(path);
      ASSERT_TRUE(util::sqlite::Exec(raw.Db(), c.script.c_str())) << c.name;
    }
    auto store = dbservice::New(path);
    ASSERT_TRUE(store) << c.name;
    EXPECT_EQ((*store)->IsInitialized(), false) << c.name;
    auto init = (*store)->Init({"https://a.example"});
    ASSERT_FALSE(init) << c.name;
    EXPECT_TRUE(init.error().Message().ends_with("already exists")) << c.name << ": " << init.error().Message();
    EXPECT_EQ((*store)->IsInitialized(), false) << c.name;
    auto update = (*store)->UpdateStatistic({storefixture::Undone("https://a.example")});
    ASSERT_FALSE(update);
    EXPECT_TRUE(util::Is(update.error(), dbservice::kNotInitialized));
  }
}

// Here error and stats_error have a single column each and no index of their own. With stats and
// its url index present, the store still counts as initialised.
TEST(StoreTest, ErrorIndexesAreNotNeededToCountAsInitialized) {
  testsupport::TempDir dir;
  const std::string path = dir.File("db.sqlite");
  {
    Reader raw(path);
    ASSERT_TRUE(util::sqlite::Exec(raw.Db(),
                                   "CREATE TABLE stats (id INTEGER PRIMARY KEY, url VARCHAR);"
                                   "CREATE UNIQUE INDEX stats_url_index ON stats(url);"
                                   "CREATE TABLE error (id INTEGER PRIMARY KEY);"
                                   "CREATE TABLE stats_error (stats_id INTEGER);"));
  }
  auto store = dbservice::New(path);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->IsInitialized(), true);
}

// Close can be called twice and succeeds both times. Afterwards IsInitialized is false and every
// operation, GetSummaryReport included, fails.
TEST(StoreTest, ClosedStoreRefusesOperations) {
  testsupport::TempDir dir;
  auto store = MakeStore(dir.File("db.sqlite"), {"https://a.example"});
  ASSERT_TRUE(store->Close());
  EXPECT_TRUE(store->Close());
  EXPECT_FALSE(store->IsInitialized());
  EXPECT_FALSE(store->UpdateStatistic({storefixture::Undone("https://a.example")}));
  EXPECT_FALSE(store->GetUrls());
  EXPECT_FALSE(store->GetSummaryReport());
}

// Exercises withTx directly on a raw connection, with a one-column table t created fresh in SetUp
// for each test.
class WithTxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = util::sqlite::Open(dir_.File("tx.sqlite"));
    ASSERT_TRUE(db);
    db_ = std::move(*db);
    ASSERT_TRUE(util::sqlite::Exec(db_.get(), "CREATE TABLE t (v INTEGER);"));
  }

  // Counts rows on the same connection withTx used, so it sees the committed or rolled-back
  // result.
  std::int64_t rows() {
    auto stmt = util::sqlite::Stmt::Prepare(db_.get(), "SELECT COUNT(*) FROM t;");
    EXPECT_TRUE(stmt && stmt->Step());
    return *stmt->Int(0);
  }

  testsupport::TempDir dir_;
  util::sqlite::Db db_;
};

// A nonzero sqlite3_get_autocommit means no transaction is left open after withTx returns.
TEST_F(WithTxTest, CommitsWhenTheFunctionSucceeds) {
  EXPECT_TRUE(
      dbservice::withTx(db_.get(), [](sqlite3* tx) { return util::sqlite::Exec(tx, "INSERT INTO t VALUES (1);"); }));
  EXPECT_EQ(rows(), 1);
  EXPECT_NE(sqlite3_get_autocommit(db_.get()), 0);
}

// The rollback undoes the row inserted inside the function, and the caller gets the function's own
// error, not a rollback message.
TEST_F(WithTxTest, RollsBackAndReturnsTheFunctionsErrorUnchanged) {
  auto result = dbservice::withTx(db_.get(), [](sqlite3* tx) -> util::Expected<void> {
    RVX_TRY(util::sqlite::Exec(tx, "INSERT INTO t VALUES (1);"));
    return util::Unexpected(util::Error::New("boom"));
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "boom");
  EXPECT_EQ(rows(), 0);
  EXPECT_NE(sqlite3_get_autocommit(db_.get()), 0);
}

// The function ends the transaction itself, so withTx's ROLLBACK fails. The rollback's message
// comes first, joined to the function's error by ": ".
TEST_F(WithTxTest, FailedRollbackLeadsTheMessage) {
  auto result = dbservice::withTx(db_.get(), [](sqlite3* tx) -> util::Expected<void> {
    RVX_TRY(util::sqlite::Exec(tx, "ROLLBACK;"));
    return util::Unexpected(util::Error::New("boom"));
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "cannot rollback - no transaction is active: boom");
}

// A transaction already open on the connection makes withTx's BEGIN fail, because SQLite does not
// nest transactions. The BEGIN error is returned and the function never runs.
TEST_F(WithTxTest, FailedBeginSkipsTheFunction) {
  ASSERT_TRUE(util::sqlite::Exec(db_.get(), "BEGIN;"));
  bool ran = false;
  auto result = dbservice::withTx(db_.get(), [&ran](sqlite3*) -> util::Expected<void> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "cannot start a transaction within a transaction");
  EXPECT_FALSE(ran);
}

}  // namespace
