/*
 * Tests SendReport and SendReportTo, which marshal an upload record and POST it as JSON, against a
 * local StatsReceiver whose answer mode is chosen per test. SendReport targets the built-in
 * endpoint, and SendReportTo takes a URL and a timeout. Delivery counts only on a 200 answer.
 * Timeouts and refused connections fail with the URL and the cause, and an incomplete record is
 * refused before any request is made.
 */
#include "clickhousereporter/reporter.hpp"

#include "support/stats_receiver.hpp"
#include "support/tempdir.hpp"
#include "util/fd.hpp"
#include "vars/vars.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace clickhousereporter {
namespace {

using testsupport::StatsReceiver;

// Passed to the receiver so that it takes a port of its own; these tests then address it only
// through Url().
constexpr int kFreePort = 0;
// Bounds each SendReportTo call, and keeps the silent-receiver test short.
constexpr long kTimeoutSeconds = 2;

// The report of a day without database.
common::FullReport zeroReport() {
  // The summary and both lists are present but empty, which is the least a report needs to be
  // sent, as the absent-parts test shows.
  common::FullReport report;
  report.Summary = common::SummaryReport{};
  report.Errors.emplace();
  report.Durations.emplace();
  return report;
}

ClickHouseReport record(const common::FullReport& report) { return ClickHouseReport{&report, "unknown"}; }

const std::string kZeroBody =
    R"({"server_id":"unknown","count_all":0,"count_successful":0,"count_failed":0,"count_undone":0,)"
    R"("average_time":0,"duration_report":[],"error_report":[]})";

TEST(SendReportTest, PostsTheFlatBodyAsJsonToTheBuiltInEndpoint) {
  // This receiver takes the fixed statistics port, because SendReport has no URL argument and
  // reaches it only through the built-in endpoint.
  StatsReceiver receiver("200", testsupport::kStatsPort);
  ASSERT_TRUE(receiver.Started());
  ASSERT_EQ(receiver.Url(), vars::kStatsUrl);
  const auto report = zeroReport();

  const auto sent = SendReport(record(report));

  ASSERT_TRUE(sent) << sent.error().Message();
  const auto requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method, "POST");
  EXPECT_EQ(requests[0].Path, "/api/mirn-tavq");
  EXPECT_EQ(StatsReceiver::Header(requests[0], "Content-Type"), "application/json");
  // An empty value means no Expect header was sent, so the server is not asked for a continue
  // reply before the body.
  EXPECT_EQ(StatsReceiver::Header(requests[0], "Expect"), "");
  EXPECT_EQ(requests[0].Body, kZeroBody);
}

TEST(SendReportTest, OnlyAnAnswer200CountsAsDelivered) {
  struct Case {
    const char* mode;
    const char* message;  // "" for success
  };
  const Case cases[] = {
      {"200", ""},
      {"201", "Report didn't send succesfully: 201 Created"},
      {"204", "Report didn't send succesfully: 204 No Content"},
      {"500", "Report didn't send succesfully: 500 Internal Server Error"},
      // The head alone decides; a body that never comes is not waited for.
      {"headonly", ""},
  };
  StatsReceiver receiver("200", kFreePort);
  ASSERT_TRUE(receiver.Started());
  const auto report = zeroReport();
  size_t received = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);

    // The answer query tells the receiver how to reply. Each case makes exactly one request, which
    // the running count below checks.
    const auto sent = SendReportTo(record(report), receiver.Url() + "?answer=" + c.mode, kTimeoutSeconds);

    if (std::string(c.message).empty()) {
      EXPECT_TRUE(sent) << sent.error().Message();
    } else {
      ASSERT_FALSE(sent);
      // Any status other than 200 fails with the received status line, including other 2xx codes.
      EXPECT_EQ(sent.error().Message(), c.message);
    }
    EXPECT_EQ(receiver.Requests().size(), ++received);
  }
}

TEST(SendReportTest, ServiceThatNeverAnswersFailsAfterTheTimeOut) {
  StatsReceiver receiver("silent", kFreePort);
  ASSERT_TRUE(receiver.Started());
  const auto report = zeroReport();

  const auto sent = SendReportTo(record(report), receiver.Url(), kTimeoutSeconds);

  ASSERT_FALSE(sent);
  const std::string prefix = "Post request to " + receiver.Url() + " failed: ";
  // The call fails after kTimeoutSeconds with the URL and the cause. The error is of kind Timeout,
  // so callers can tell it apart from other failures.
  EXPECT_TRUE(sent.error().Message().starts_with(prefix + "Operation timed out")) << sent.error().Message();
  EXPECT_TRUE(util::Is(sent.error(), util::Kind::Timeout));
  // The request did reach the receiver; only the answer was missing.
  EXPECT_EQ(receiver.Requests().size(), 1u);
}

TEST(SendReportTest, RefusedConnectionFailsWithTheEndpointAndTheCause) {
  // A bound socket that does not listen refuses connections and keeps the port ours.
  util::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock.Valid());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  // Reads back the port the system chose, since addr was bound with port 0.
  ASSERT_EQ(::getsockname(sock.Get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/api/mirn-tavq";
  const auto report = zeroReport();

  const auto sent = SendReportTo(record(report), url, kTimeoutSeconds);

  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Message().starts_with("Post request to " + url + " failed: Failed to connect"))
      << sent.error().Message();
  // A refused connection is a failure of another kind, not a Timeout.
  EXPECT_FALSE(util::Is(sent.error(), util::Kind::Timeout));
}

TEST(SendReportTest, ReportWithAbsentPartsIsRefusedBeforeAnythingIsSent) {
  StatsReceiver receiver("200", kFreePort);
  ASSERT_TRUE(receiver.Started());
  struct Case {
    const char* name;
    bool summary, errors, durations;
    const char* message;
  };
  // "no lists at all" fails with the error-list message, so the error list is checked before the
  // duration list.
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

    const auto sent = SendReportTo(record(report), receiver.Url(), kTimeoutSeconds);

    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error().Message(), c.message) << c.name;
  }
  const auto none = SendReportTo(ClickHouseReport{nullptr, "x"}, receiver.Url(), kTimeoutSeconds);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "FullReport field must not be nil");
  // No case, including a null report, made a request.
  EXPECT_TRUE(receiver.Requests().empty());
}

}  // namespace
}  // namespace clickhousereporter
