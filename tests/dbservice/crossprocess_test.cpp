#include "dbservice/service.hpp"
#include "dbservice/storefixture.hpp"
#include "support/handshake.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

using storefixture::Failure;
using storefixture::MakeStore;
using storefixture::Success;

const std::string kA = "https://a.example";
const std::string kB = "https://b.example";

// Another process that opens the store file on its own connection, begins an
// exclusive transaction, changes the counters and holds it until told to
// commit (after `commitDelayMs`) or dropped (rollback). Forked while this
// process has no connection open on the file, so no SQLite lock state is shared.
class WriterProcess {
 public:
  WriterProcess(const std::string& path, int commitDelayMs)
      : peer_([&path, commitDelayMs](int readyFd, int controlFd) {
          return child(path, commitDelayMs, readyFd, controlFd);
        }) {}

  bool Ready() const { return peer_.Ready(); }

  // Tells the writer to commit and returns at once.
  void Commit() { peer_.Send('c'); }

  // Ends the writer (rolling back unless Commit came first); true when it exited cleanly.
  bool Finish() { return peer_.Finish(); }

 private:
  static int child(const std::string& path, int commitDelayMs, int readyFd, int controlFd) {
    auto db = util::sqlite::Open(path);
    const bool ok = db && util::sqlite::Exec(db->get(), "BEGIN EXCLUSIVE;") &&
                    util::sqlite::Exec(db->get(),
                                       "UPDATE stats SET count_successful = count_successful + 100, "
                                       "overall_requests_time = overall_requests_time + 100000, average_time = 999;");
    const char state = ok ? '1' : '0';
    if (::write(readyFd, &state, 1) != 1 || !ok) return 1;
    char command = 0;
    ssize_t n;
    while ((n = ::read(controlFd, &command, 1)) < 0 && errno == EINTR) {}
    if (n == 1 && command == 'c') {
      ::usleep(static_cast<useconds_t>(commitDelayMs) * 1000);
      return util::sqlite::Exec(db->get(), "COMMIT;") ? 0 : 1;
    }
    return util::sqlite::Exec(db->get(), "ROLLBACK;") ? 0 : 1;
  }

  testsupport::ForkedPeer peer_;
};

class CrossProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = MakeStore(path_, {kA, kB}, {Success(kA, 100), Failure(kB, 404, "404 Not Found")});
    ASSERT_TRUE(store->Close());
  }

  testsupport::TempDir dir_;
  const std::string path_ = dir_.File("db.sqlite");
};

TEST_F(CrossProcessTest, ReportsAreReadWhileAnotherProcessHoldsAWriteTransaction) {
  WriterProcess writer(path_, 0);
  ASSERT_TRUE(writer.Ready());

  // Were readers blocked by the writer, each query would wait out the busy
  // time-out and fail with "database is locked", since the writer holds on.
  auto store = dbservice::New(path_);
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_EQ((*store)->IsInitialized(), true);
  auto summary = (*store)->GetSummaryReport();
  ASSERT_TRUE(summary) << summary.error().Message();
  EXPECT_EQ(summary->CountSuccessful, 1);
  EXPECT_EQ(summary->AverageTime, 100);
  auto durations = (*store)->GetTopDurationReports(5);
  ASSERT_TRUE(durations) << durations.error().Message();
  ASSERT_EQ(durations->size(), 1u);
  EXPECT_EQ((*durations)[0].AverageTime, 100);
  auto errors = (*store)->GetTopErrorReports(5);
  ASSERT_TRUE(errors) << errors.error().Message();
  EXPECT_EQ(errors->size(), 1u);

  writer.Commit();
  ASSERT_TRUE(writer.Finish());
  auto after = (*store)->GetSummaryReport();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->CountSuccessful, 201);
}

TEST_F(CrossProcessTest, UpdateWaitsForAnotherProcessesWriteToEnd) {
  WriterProcess writer(path_, 300);
  ASSERT_TRUE(writer.Ready());
  auto store = dbservice::New(path_);
  ASSERT_TRUE(store);
  writer.Commit();
  auto updated = (*store)->UpdateStatistic({Success(kA, 50)});
  ASSERT_TRUE(updated) << updated.error().Message();
  ASSERT_TRUE(writer.Finish());
  storefixture::Reader reader(path_);
  EXPECT_EQ(reader.Row(kA)->countSuccessful, 102);
  EXPECT_EQ(reader.Row(kB)->countSuccessful, 100);
  EXPECT_EQ(reader.Row(kA)->overallRequestsTime, 100150);
}

}  // namespace
