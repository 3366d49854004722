#include "clickhousereporter/reporter.hpp"

#include "support/stats_receiver.hpp"
#include "support/tempdir.hpp"
#include "vars/vars.hpp"

#include <gtest/gtest.h>

#include <string>

namespace clickhousereporter {
namespace {

using testsupport::StatsReceiver;

const std::string kEndpoint = vars::kStatsUrl;

// The report of a day without database.
common::FullReport zeroReport() {
  common::FullReport report;
  report.Summary = common::SummaryReport{};
  report.Errors.emplace();
  report.Durations.emplace();
  return report;
}

ClickHouseReport record(const common::FullReport& report) { return ClickHouseReport{&report, "unknown"}; }

class SendReportTest : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::ResetRoot(); }
};

TEST_F(SendReportTest, PostsTheFlatBodyAsJsonToTheEndpoint) {
  StatsReceiver receiver("200");
  ASSERT_TRUE(receiver.Started());
  const auto report = zeroReport();

  ASSERT_TRUE(SendReport(record(report)));

  const auto requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method, "POST");
  EXPECT_EQ(requests[0].Path, "/api/mirn-tavq");
  EXPECT_EQ(StatsReceiver::Header(requests[0], "Content-Type"), "application/json");
  EXPECT_EQ(StatsReceiver::Header(requests[0], "Expect"), "");
  EXPECT_EQ(requests[0].Body,
            R"({"server_id":"unknown","count_all":0,"count_successful":0,"count_failed":0,"count_undone":0,)"
            R"("average_time":0,"duration_report":[],"error_report":[]})");
}

TEST_F(SendReportTest, AnswerOtherThan200FailsWithTheStatusTextAsSent) {
  StatsReceiver receiver("201");
  ASSERT_TRUE(receiver.Started());
  const auto report = zeroReport();

  const auto sent = SendReport(record(report));

  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "Report didn't send succesfully: 201 Created");
  EXPECT_EQ(receiver.Requests().size(), 1u);
}

TEST_F(SendReportTest, AnswerHeadIsEnoughTheBodyIsNeverWaitedFor) {
  StatsReceiver receiver("headonly");
  ASSERT_TRUE(receiver.Started());
  const auto report = zeroReport();

  EXPECT_TRUE(SendReport(record(report)));
}

TEST_F(SendReportTest, ServiceThatNeverAnswersFailsAfterTheTimeOut) {
  StatsReceiver receiver("silent");
  ASSERT_TRUE(receiver.Started());
  const auto report = zeroReport();

  const auto sent = SendReport(record(report));

  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Message().starts_with("Post request to " + kEndpoint + " failed: "))
      << sent.error().Message();
  EXPECT_TRUE(util::Is(sent.error(), util::Kind::Timeout));
  EXPECT_EQ(receiver.Requests().size(), 1u);
}

TEST_F(SendReportTest, RefusedConnectionFailsWithTheEndpointInTheText) {
  const auto report = zeroReport();

  const auto sent = SendReport(record(report));

  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Message().starts_with("Post request to " + kEndpoint + " failed: "))
      << sent.error().Message();
  EXPECT_GT(sent.error().Message().size(), ("Post request to " + kEndpoint + " failed: ").size());
}

TEST_F(SendReportTest, ReportWithAbsentPartsIsRefusedBeforeAnythingIsSent) {
  StatsReceiver receiver("200");
  ASSERT_TRUE(receiver.Started());
  struct Case {
    const char* name;
    bool summary, errors, durations;
    const char* message;
  };
  const Case cases[] = {
      {"no error list", true, false, true, "ErrorReport field must not be nil"},
      {"no lists at all", true, false, false, "ErrorReport field must not be nil"},
      {"no duration list", true, true, false, "DurationReport field must not be nil"},
      {"no summary", false, true, true, "SummaryReport field must not be nil"},
  };
  for (const auto& c : cases) {
    common::FullReport report;
    if (c.summary) report.Summary = common::SummaryReport{};
    if (c.errors) report.Errors.emplace();
    if (c.durations) report.Durations.emplace();

    const auto sent = SendReport(record(report));

    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error().Message(), c.message) << c.name;
  }
  const auto none = SendReport(ClickHouseReport{nullptr, "x"});
  EXPECT_FALSE(none);
  EXPECT_TRUE(receiver.Requests().empty());
}

}  // namespace
}  // namespace clickhousereporter
