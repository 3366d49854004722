/*
 * Tests the daily report. WriteReport builds the report from a day's SQLite store and writes it to
 * a JSON file, and NewReport builds it without writing anything. GetReportAsStruct reads a report
 * file back, and SendCHReport builds the previous day's report and uploads it. Each store is made
 * through dbservice with makeDay, report_top comes from the configuration file, and every test
 * starts from a reset root. Besides the exact output, the tests check file modes, that a failure
 * leaves no file and no open descriptors, and that a concurrent writer does not block the read.
 */
#include "api/report.hpp"

#include "common/helpers.hpp"
#include "dbservice/service.hpp"
#include "support/child.hpp"
#include "support/stats_receiver.hpp"
#include "support/tempdir.hpp"
#include "vars/vars.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace api {
namespace {

using testsupport::ReadFile;
using testsupport::StatsReceiver;
using testsupport::TempDir;
using testsupport::WriteFile;

// The exact text for a day with no results: every count and the average are zero, both lists are
// empty, and the members come as summary, error and duration. Several tests compare against it
// byte for byte.
const std::string kZeroReport =
    R"({"summary_report":{"count_all":0,"count_successful":0,"count_failed":0,"count_undone":0,"average_time":0},)"
    R"("error_report":[],"duration_report":[]})";

// The stored duration is a thousand times micros, yet the report gives micros itself back as
// average_time: ok(url, 7) shows up as 7. This lets the cases state durations in the units the
// report shows.
common::Result ok(const std::string& url, std::int64_t micros) {
  return common::Result{url, micros * 1000, "200 OK", 200, false, true};
}
// A failure carries no duration, so it never moves an average. In "nothing succeeded" the summary
// average stays 0 although there are three failures.
common::Result failed(const std::string& url, std::int64_t code, const std::string& status) {
  return common::Result{url, 0, status, code, true, true};
}
// Both flags are cleared and there is no code. The tests expect such a result to count only in
// count_all and count_undone: 4 = 3 successes + 1 undone in "nothing failed".
common::Result undone(const std::string& url) { return common::Result{url, 0, "", 0, false, false}; }

// A day's store as the daemon leaves it: initialised with `urls`, then fed `results`.
void makeDay(const std::string& path, const std::vector<std::string>& urls,
             const std::vector<common::Result>& results) {
  // Each result goes through its own UpdateStatistic call. Close is asserted so the file is
  // complete before any report reads it.
  auto store = dbservice::New(path);
  ASSERT_TRUE(store) << store.error().Message();
  ASSERT_TRUE((*store)->Init(urls));
  for (const auto& r : results) {
    const auto updated = (*store)->UpdateStatistic({r});
    ASSERT_TRUE(updated) << updated.error().Message();
  }
  ASSERT_TRUE((*store)->Close());
}

// The configuration holds report_top alone; setTop(2) writes {"report_top":2}.
void setTop(int top) { WriteFile(vars::ConfigPath, R"({"report_top":)" + std::to_string(top) + "}"); }

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Masking with 07777 drops the file-type bits of st_mode, so a regular file created with mode
  // 0755 compares equal to 0755u. If stat fails, the expectation fails and the zeroed st gives 0.
  return st.st_mode & 07777;
}

// Descriptors of this process open on `path`: the store must be closed on every path.
int openDescriptorsOn(const std::string& path) {
  int count = 0;
  std::error_code ec;
  // The error_code overloads keep a missing directory or link from throwing. An unreadable /proc
  // leaves the loop empty and the count at 0, and a failed read_symlink gives an empty path that
  // does not match. The prefix match also counts files whose names extend the path, such as a
  // journal or write-ahead file beside the database.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    if (std::filesystem::read_symlink(e.path(), ec).string().starts_with(path)) ++count;
  }
  return count;
}

std::vector<std::string> filesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Sorting makes the comparison with an expected list independent of directory order.
  std::sort(names.begin(), names.end());
  return names;
}

// Tests read the configuration at its fixed path, so each starts from an empty root.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::ResetRoot(); }

  // Declared before db_ and report_ so that it is constructed first, since both of their
  // initialisers call dir_.File.
  TempDir dir_;
  const std::string db_ = dir_.File("rvx-db-2024-03-01.sqlite");
  const std::string report_ = dir_.File("rvx_report-2024-03-01.json");
};

TEST_F(ReportTest, ReportFileOfADayIsExactlyTheExpectedText) {
  struct Case {
    const char* name;
    int top;  // 0: no configuration file (the default of 4 applies)
    std::vector<std::string> urls;
    std::vector<common::Result> results;
    bool noDatabase;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a day without database", 0, {}, {}, true, kZeroReport},
      {"a day without database ignores report_top 0", -1, {}, {}, true, kZeroReport},
      {"an initialised day without urls", 0, {}, {}, false, kZeroReport},
      {"nothing failed",
       0,
       {"https://a.example/", "https://b.example/"},
       {ok("https://a.example/", 1000), ok("https://a.example/", 2000), ok("https://b.example/", 500),
        undone("https://b.example/")},
       false,
       R"({"summary_report":{"count_all":4,"count_successful":3,"count_failed":0,"count_undone":1,"average_time":1166},)"
       R"("error_report":[],)"
       R"("duration_report":[{"url":"https://a.example/","average_time":1500},{"url":"https://b.example/","average_time":500}]})"},
      {"nothing succeeded",
       0,
       {"https://a.example/", "https://b.example/"},
       {failed("https://a.example/", 500, "500 Internal Server Error"),
        failed("https://a.example/", 500, "500 Internal Server Error"),
        failed("https://b.example/", 404, "404 Not Found"), undone("https://b.example/")},
       false,
       R"({"summary_report":{"count_all":4,"count_successful":0,"count_failed":3,"count_undone":1,"average_time":0},)"
       R"("error_report":[{"url":"https://a.example/","count_errors":2,"code":"500"},{"url":"https://b.example/","count_errors":1,"code":"404"}],)"
       R"("duration_report":[]})"},
      {"report_top 3 with five failing urls",
       3,
       {"u1", "u2", "u3", "u4", "u5"},
       {failed("u1", 500, "500 Internal Server Error"),
        failed("u1", 502, "502 Bad Gateway"),
        failed("u1", 500, "500 Internal Server Error"),
        failed("u1", 500, "500 Internal Server Error"),
        failed("u1", 500, "500 Internal Server Error"),
        failed("u2", 503, "503 Service Unavailable"),
        failed("u2", 503, "503 Service Unavailable"),
        failed("u2", 503, "503 Service Unavailable"),
        failed("u2", 503, "503 Service Unavailable"),
        failed("u3", 404, "404 Not Found"),
        failed("u3", 404, "404 Not Found"),
        failed("u3", 408, "408 Request Timeout Error"),
        failed("u4", 523, "523 Origin Is Unreachable"),
        failed("u4", 523, "523 Origin Is Unreachable"),
        failed("u5", 404, "404 Not Found"),
        ok("u1", 100),
        ok("u2", 200),
        ok("u3", 300),
        ok("u4", 400),
        ok("u5", 500)},
       false,
       R"({"summary_report":{"count_all":20,"count_successful":5,"count_failed":15,"count_undone":0,"average_time":300},)"
       R"("error_report":[{"url":"u1","count_errors":5,"code":"500,502"},{"url":"u2","count_errors":4,"code":"503"},)"
       R"({"url":"u3","count_errors":3,"code":"404,408"}],)"
       R"("duration_report":[{"url":"u5","average_time":500},{"url":"u4","average_time":400},{"url":"u3","average_time":300}]})"},
      // The second text for code 500 is not stored as a kind of its own: b's
      // failures are linked to the kind of their code.
      {"a url failing with a code's other text",
       0,
       {"a", "b"},
       {failed("a", 500, "500 Internal Server Error"), failed("b", 500, "500 Oops"), failed("b", 500, "500 Oops")},
       false,
       R"({"summary_report":{"count_all":3,"count_successful":0,"count_failed":3,"count_undone":0,"average_time":0},)"
       R"("error_report":[{"url":"b","count_errors":2,"code":"500"},{"url":"a","count_errors":1,"code":"500"}],)"
       R"("duration_report":[]})"},
      {"texts are escaped as everywhere in the system",
       0,
       {"https://a.example/?q=<1>&r=\"2\""},
       {ok("https://a.example/?q=<1>&r=\"2\"", 7)},
       false,
       R"({"summary_report":{"count_all":1,"count_successful":1,"count_failed":0,"count_undone":0,"average_time":7},)"
       R"("error_report":[],"duration_report":[{"url":"https://a.example/?q=\u003c1\u003e\u0026r=\"2\"","average_time":7}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case resets the root and deletes both files, so a configuration, store or report left
    // by an earlier case cannot change this case's output.
    testsupport::ResetRoot();
    std::filesystem::remove(db_);
    std::filesystem::remove(report_);
    // A top of 0 leaves no configuration at all, while -1 writes report_top 0. Without a database
    // that still yields the zero report.
    if (c.top != 0) setTop(c.top == -1 ? 0 : c.top);
    // With noDatabase set no store is made, and the last expectation checks that the report did
    // not create one either.
    if (!c.noDatabase) makeDay(db_, c.urls, c.results);

    const auto written = WriteReport(db_, report_);

    ASSERT_TRUE(written) << written.error().Message();
    // The comparison is on the whole text, so member order, spacing and escaping all count.
    EXPECT_EQ(ReadFile(report_), c.expected);
    EXPECT_EQ(std::filesystem::exists(db_), !c.noDatabase) << "the report never creates a database";
  }
}

TEST_F(ReportTest, NewFileGetsMode0755AndAReplacedOneKeepsItsModeAndLosesItsOldText) {
  // No report exists yet, so this call creates the file, and 0755 is the mode it is created with.
  ASSERT_TRUE(WriteReport(db_, report_));
  EXPECT_EQ(modeOf(report_), 0755u);

  // The old content is longer than the new report, so any tail left by writing without truncating
  // would show up in the read-back.
  WriteFile(report_, std::string(5000, ' ') + "{\"old\":true}");
  ASSERT_EQ(::chmod(report_.c_str(), 0600), 0);
  ASSERT_TRUE(WriteReport(db_, report_));

  EXPECT_EQ(ReadFile(report_), kZeroReport);
  EXPECT_EQ(modeOf(report_), 0600u);
  // Only the report remains: no database was created and the write left no other file in the
  // directory.
  EXPECT_EQ(filesIn(dir_.Path()), std::vector<std::string>{"rvx_report-2024-03-01.json"});
}

TEST_F(ReportTest, ReportTopZeroFailsAndWritesNoFile) {
  setTop(0);
  // The store has a success and a failure, so the refusal comes from report_top 0 and not from an
  // empty day. The same limit passed when there was no database.
  makeDay(db_, {"a"}, {ok("a", 1), failed("a", 500, "500 Internal Server Error")});

  const auto built = NewReport(db_);
  // Both entry points are expected to fail with the same message, and the report file must not be
  // created.
  const auto written = WriteReport(db_, report_);

  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Message(), "n must be > 0");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(), "n must be > 0");
  EXPECT_FALSE(std::filesystem::exists(report_));
  // Every descriptor on the database, and on any file whose name extends its path, is closed after
  // the failure.
  EXPECT_EQ(openDescriptorsOn(db_), 0);
}

TEST_F(ReportTest, FailedReportLeavesAnExistingFileAlone) {
  setTop(0);
  makeDay(db_, {"a"}, {ok("a", 1)});
  WriteFile(report_, "yesterday's text");

  // A failed build must neither truncate nor replace the previous report.
  EXPECT_FALSE(WriteReport(db_, report_));

  EXPECT_EQ(ReadFile(report_), "yesterday's text");
}

TEST_F(ReportTest, DatabaseWithoutTablesIsNotInitializedAndIsClosedAgain) {
  // An empty file opens as a database without tables.
  WriteFile(db_, "");

  const auto built = NewReport(db_);
  const auto written = WriteReport(db_, report_);

  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Message(), "database is not initialized");
  // The error carries a trace and matches kNotInitialized through util::Is, so callers can test
  // its kind instead of its text.
  EXPECT_NE(built.error().Trace(), nullptr);
  EXPECT_TRUE(util::Is(built.error(), dbservice::kNotInitialized));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(), "database is not initialized");
  EXPECT_FALSE(std::filesystem::exists(report_));
  EXPECT_EQ(openDescriptorsOn(db_), 0);
}

TEST_F(ReportTest, DatabaseIsReadWithoutWaitingForAWriterInAnotherProcess) {
  makeDay(db_, {"a", "b"}, {ok("a", 1000), failed("b", 404, "404 Not Found")});
  // A second process holds a write transaction open on the day's file, as the
  // daemon's last run of the day may when the report is made. EXCLUSIVE would
  // shut readers out of a rollback journal; write-ahead logging lets them in.
  testsupport::Child writer({"python3", "-c",
                             "import sqlite3, sys\n"
                             "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                             "c.execute('BEGIN EXCLUSIVE')\n"
                             "c.execute('UPDATE stats SET count_failed = count_failed + 100')\n"
                             "print('writing', flush=True)\n"
                             "sys.stdin.read()\n"
                             "c.execute('ROLLBACK')\n",
                             db_});
  // Waiting for the child's first line ensures its exclusive transaction is already open when the
  // report reads.
  ASSERT_EQ(writer.FirstLine(), "writing");

  const auto written = WriteReport(db_, report_);

  ASSERT_TRUE(written) << written.error().Message();
  // The report shows only committed counts: count_failed is 1, not the 101 of the child's
  // uncommitted update.
  EXPECT_EQ(
      ReadFile(report_),
      R"({"summary_report":{"count_all":2,"count_successful":1,"count_failed":1,"count_undone":0,"average_time":1000},)"
      R"("error_report":[{"url":"b","count_errors":1,"code":"404"}],)"
      R"("duration_report":[{"url":"a","average_time":1000}]})");
}

TEST_F(ReportTest, ReportReadBackFromItsFile) {
  struct Case {
    const char* name;
    std::string text;
    bool fails;
    std::string message;
    std::string readAs;  // the report written back, when reading succeeds
  };
  const std::string full =
      R"({"summary_report":{"count_all":3,"count_successful":1,"count_failed":2,"count_undone":0,"average_time":9},)"
      R"("error_report":[{"url":"a","count_errors":2,"code":"500,404"}],"duration_report":[{"url":"b","average_time":9}]})";
  // Reading takes the first JSON value and ignores anything after it. An empty or blank file gives
  // three null members, a code that is not a number fails with the parse message, and a cut-off
  // value fails with its message left unchecked.
  const std::vector<Case> cases = {
      {"an empty file", "", false, "", R"({"summary_report":null,"error_report":null,"duration_report":null})"},
      {"white space only", " \n\t\r\n", false, "",
       R"({"summary_report":null,"error_report":null,"duration_report":null})"},
      {"a report", full, false, "", full},
      {"a report followed by other text", full + "\n}garbage{\"x\":", false, "", full},
      {"two reports, the first counts", kZeroReport + full, false, "", kZeroReport},
      {"a code that is not a number",
       R"({"summary_report":{"count_all":1,"count_successful":0,"count_failed":1,"count_undone":0,"average_time":0},)"
       R"("error_report":[{"url":"a","count_errors":1,"code":"5x"}],"duration_report":[]})",
       true, R"(parsing "5x": invalid syntax)", ""},
      {"a cut-off report", full.substr(0, 40), true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(report_, c.text);

    const auto read = GetReportAsStruct(report_);

    if (c.fails) {
      ASSERT_FALSE(read);
      // An empty message means only the failure itself is checked.
      if (!c.message.empty()) {
        EXPECT_EQ(read.error().Message(), c.message);
      }
      continue;
    }
    ASSERT_TRUE(read) << read.error().Message();
    // Marshalling the result again must reproduce the first value exactly, which checks both the
    // parse and the member order.
    EXPECT_EQ(common::MarshalJSON(*read), c.readAs);
  }
}

TEST_F(ReportTest, MissingReportFileFailsWithTheOpenError) {
  const auto read = GetReportAsStruct(report_);

  ASSERT_FALSE(read);
  // The message names the operation and the path, followed by the system's error text.
  EXPECT_EQ(read.error().Message(), "open " + report_ + ": No such file or directory");
}

TEST_F(ReportTest, WrittenReportReadsBackValid) {
  makeDay(db_, {"a", "b"}, {ok("a", 10), failed("b", 500, "500 Internal Server Error"), undone("a")});
  ASSERT_TRUE(WriteReport(db_, report_));

  const auto read = GetReportAsStruct(report_);

  ASSERT_TRUE(read) << read.error().Message();
  // A report written from a store is valid, and it marshals back to the same bytes that are in its
  // file.
  EXPECT_TRUE(common::IsValid(*read));
  EXPECT_EQ(common::MarshalJSON(*read), ReadFile(report_));
}

class SendCHReportTest : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::ResetRoot(); }
};

TEST_F(SendCHReportTest, DayWithoutDatabaseFromServerWithoutIdentifierSendsTheZeroBody) {
  StatsReceiver receiver("200");
  ASSERT_TRUE(receiver.Started());

  // There is no database at the path SendCHReport reads, and after ResetRoot there is no
  // identifier file either.
  const auto sent = SendCHReport();

  ASSERT_TRUE(sent) << sent.error().Message();
  const auto requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The upload body is flat: the summary counts sit at the top level, and duration_report comes
  // before error_report, unlike in the report file.
  EXPECT_EQ(requests[0].Body,
            R"({"server_id":"unknown","count_all":0,"count_successful":0,"count_failed":0,"count_undone":0,)"
            R"("average_time":0,"duration_report":[],"error_report":[]})");
  // The upload creates neither a database nor a report file.
  EXPECT_FALSE(std::filesystem::exists(common::GetDBPath(true)));
  EXPECT_FALSE(std::filesystem::exists(common::GetReportPath()));
}

TEST_F(SendCHReportTest, YesterdaysDatabaseIsSentWithTheServerIdentifierAndTopLists) {
  setTop(2);
  // Only the part after the ID- prefix becomes server_id.
  WriteFile(vars::SystemIdPath,
            "<?xml version=\"1.0\"?><params><param><value><struct>"
            "<member><name>system_id</name><value><string>ID-1000012345</string></value></member>"
            "</struct></value></param></params>");
  // With report_top 2, the durations 30, 20 and 10 keep a and b. The error counts c 3, a 2 and b 1
  // keep c, then a. The summary average is 60/3 = 20 over the three successes.
  makeDay(common::GetDBPath(true), {"a", "b", "c"},
          {ok("a", 30), ok("b", 20), ok("c", 10), failed("a", 500, "500 Internal Server Error"),
           failed("a", 500, "500 Internal Server Error"), failed("b", 404, "404 Not Found"),
           failed("c", 404, "404 Not Found"), failed("c", 404, "404 Not Found"), failed("c", 404, "404 Not Found")});
  StatsReceiver receiver("200");
  ASSERT_TRUE(receiver.Started());

  const auto sent = SendCHReport();

  ASSERT_TRUE(sent) << sent.error().Message();
  const auto requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Body,
            R"({"server_id":"1000012345","count_all":9,"count_successful":3,"count_failed":6,"count_undone":0,)"
            R"("average_time":20,"duration_report":[{"url":"a","average_time":30},{"url":"b","average_time":20}],)"
            R"("error_report":[{"url":"c","count_errors":3,"code":"404"},{"url":"a","count_errors":2,"code":"500"}]})");
  // The report is built in memory for the upload, and no report file is written.
  EXPECT_FALSE(std::filesystem::exists(common::GetReportPath()));
}

TEST_F(SendCHReportTest, ReportErrorEndsTheUploadBeforeAnythingIsSent) {
  // An empty file at the database path the upload reads, so the store is not initialised.
  WriteFile(common::GetDBPath(true), "");
  StatsReceiver receiver("200");
  ASSERT_TRUE(receiver.Started());

  const auto sent = SendCHReport();

  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "database is not initialized");
  // The error stops SendCHReport before any request reaches the receiver.
  EXPECT_TRUE(receiver.Requests().empty());
}

}  // namespace
}  // namespace api
