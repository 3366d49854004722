/*
 * Runs the built `rvx alerts` and `rvx alerts test` commands against a local SMTP receiver and a
 * stats receiver, with the alert configuration and queue written under a fresh root. `alerts test`
 * is expected to report each destination's answer and exit 1 when any destination fails or none is
 * configured. Plain `alerts` lists the sites that are down and the queued deliveries, with control
 * characters made inert.
 */
#include "alerts/queue.hpp"
#include "daystorefixture.hpp"
#include "support/smtp_receiver.hpp"
#include "support/stats_receiver.hpp"
#include "support/tempdir.hpp"
#include "vars/vars.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace rvxcli_test;

class AlertsCliTest : public testing::Test {
 protected:
  void SetUp() override { testsupport::ResetRoot(); }
  void TearDown() override { testsupport::ResetRoot(); }
};

// The webhook receiver answers 503, so the run exits 1 even though the mail is sent. The report
// must show both answers, and exactly one test message must arrive.
TEST_F(AlertsCliTest, TestSaysWhatEachDestinationAnswered) {
  testsupport::SmtpReceiver smtp;
  testsupport::StatsReceiver refusing("503", 0);
  ASSERT_TRUE(smtp.Started() && refusing.Started());
  testsupport::WriteFile(vars::AlertsPath, R"({"mail_to":["ops@example.org"],"smtp":")" + smtp.Url() +
                                               R"(","webhook":")" + refusing.Url() + R"("})");
  const CliRun run = RunCli({"alerts", "test"});
  EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("mail to ops@example.org via " + smtp.Url() + ": sent, answered SMTP 250"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("webhook " + refusing.Url() + ": FAILED, HTTP 503"), std::string::npos) << run.out;
  ASSERT_EQ(smtp.Messages().size(), 1U);
  EXPECT_NE(smtp.Messages()[0].Header("Subject").find(": test"), std::string::npos);

  // A configuration with no destination also exits 1, and its error goes to stderr.
  testsupport::WriteFile(vars::AlertsPath, "{}");
  const CliRun none = RunCli({"alerts", "test"});
  EXPECT_EQ(none.exitStatus, 1);
  EXPECT_NE(none.err.find("no destination in " + vars::AlertsPath), std::string::npos) << none.err;
}

TEST_F(AlertsCliTest, ListsTheSitesDownAndTheQueueWithItsLastErrors) {
  testsupport::WriteFile(vars::AlertsPath, R"({"webhook":"http://127.0.0.1:9/hook"})");
  const CliRun empty = RunCli({"alerts"});
  EXPECT_EQ(empty.exitStatus, 0) << empty.err;
  EXPECT_NE(empty.out.find("no alert was queued yet"), std::string::npos) << empty.out;
  {
    auto q = alerts::Queue::Open(vars::AlertQueuePath);
    ASSERT_TRUE(q);
    alerts::Alert a{
        alerts::Event::Down, "https://shop.example/\x1b[2J", 1800000000, "connection refused", 523, "web1", "", false};
    ASSERT_TRUE(q->Add(a, {"webhook"}, 1000));
    ASSERT_TRUE(q->MarkRetry("webhook", {1}, "Couldn't connect to server", 1000, 5000));
    ASSERT_TRUE(q->SetDown({a.url, a.since, a.cause, a.code, 1000}));
  }
  const CliRun run = RunCli({"alerts"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_NE(run.out.find("webhook http://127.0.0.1:9/hook"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Down now (1):"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("https://shop.example/?[2J"), std::string::npos) << "escape shown inert\n" << run.out;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
  EXPECT_NE(run.out.find("pending  webhook  down"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("last error: Couldn't connect to server"), std::string::npos) << run.out;
}

}  // namespace
