/*
 * Tests each kind of destination against a local receiver: mail over SMTP, a webhook over HTTP
 * POST, and a command that runs a recording script. Each test sets one kind in Settings, so
 * MakeDestinations yields exactly one destination. The Deliverer tests fill a queue file first and
 * then start delivery. They watch each alert's state per destination in the queue, alongside what
 * the receivers got. Failures go to a callback that collects their messages under a mutex.
 */
#include "alerts/deliverer.hpp"
#include "alerts/destination.hpp"
#include "alerts/queue.hpp"
#include "support/eventually.hpp"
#include "support/httpd.hpp"
#include "support/jsonlines.hpp"
#include "support/smtp_receiver.hpp"
#include "support/stats_receiver.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;
using alerts::Alert;
using alerts::Event;

// RVX_SOURCE_DIR locates the recording script in the source tree, whatever the test's working
// directory.
const std::string kRecorder = std::string(RVX_SOURCE_DIR) + "/tests/alerts/record_alert.py";

Alert down(std::string url) {
  return Alert{Event::Down, std::move(url), 1800000000, "timed out after 10 s", 408, "web1", "1000012345", false};
}

// Fails the test unless the settings yield exactly one destination, and hands that destination to
// the caller.
std::unique_ptr<alerts::Destination> only(const alerts::Settings& settings) {
  auto made = alerts::MakeDestinations(settings);
  EXPECT_EQ(made.size(), 1U);
  return std::move(made.front());
}

TEST(AlertDestinations, MailGoesToEveryRecipientWithEventAndSiteInItsSubject) {
  testsupport::SmtpReceiver smtp;
  ASSERT_TRUE(smtp.Started());
  alerts::Settings s;
  s.MailTo = {"ops@example.org", "oncall@example.org"};
  s.Smtp = smtp.Url();
  auto mail = only(s);
  // The default stop token has no stop source, so nothing can ask this send to stop early.
  const auto answer = mail->Send({down("https://a.example/")}, 10s, {});
  ASSERT_TRUE(answer) << answer.error().Message();
  // A success answer names the protocol and the reply code the other side gave.
  EXPECT_EQ(*answer, "SMTP 250");
  const auto got = smtp.Messages();
  ASSERT_EQ(got.size(), 1U);
  // The sender address is rvx@ followed by the host name carried in the alert.
  EXPECT_EQ(got[0].From, "rvx@web1");
  EXPECT_EQ(got[0].To, (std::vector<std::string>{"ops@example.org", "oncall@example.org"}));
  EXPECT_EQ(got[0].Header("Subject"), "rvx web1: down https://a.example/");
  EXPECT_NE(got[0].Data.find("cause: timed out after 10 s"), std::string::npos) << got[0].Data;
}

TEST(AlertDestinations, WebhookPostsTheJsonBody) {
  testsupport::StatsReceiver hook("200", 0);
  ASSERT_TRUE(hook.Started());
  alerts::Settings s;
  s.Webhook = hook.Url();
  const auto answer = only(s)->Send({down("https://a.example/")}, 10s, {});
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(*answer, "HTTP 200");
  const auto got = hook.Requests();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].Method, "POST");
  EXPECT_EQ(testsupport::StatsReceiver::Header(got[0], "Content-Type"), "application/json");
  const auto body = nlohmann::json::parse(got[0].Body);
  EXPECT_EQ(body["event"], "down");
  EXPECT_EQ(body["url"], "https://a.example/");
}

TEST(AlertDestinations, CommandGetsTheAlertInItsEnvironmentAndOnItsInput) {
  testsupport::TempDir dir;
  alerts::Settings s;
  s.Command = {"/usr/bin/python3", kRecorder, dir.File("paged.jsonl")};
  const auto answer = only(s)->Send({down("https://a.example/")}, 10s, {});
  ASSERT_TRUE(answer) << answer.error().Message();
  // The answer joins the exit-status text with what the command reported, after a colon.
  EXPECT_EQ(*answer, "exit status 0: paged");
  const auto got = testsupport::ReadJsonLines(dir.File("paged.jsonl"));
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0]["env"]["RVX_EVENT"], "down");
  EXPECT_EQ(got[0]["env"]["RVX_URL"], "https://a.example/");
  EXPECT_EQ(got[0]["env"]["RVX_CODE"], "408");
  // The command's input is the same JSON body a webhook would receive.
  EXPECT_EQ(nlohmann::json::parse(got[0]["stdin"].get<std::string>())["url"], "https://a.example/");
}

TEST(AlertDestinations, FailuresSayWhatTheOtherSideAnswered) {
  testsupport::TempDir dir;
  testsupport::StatsReceiver hook("503", 0);
  ASSERT_TRUE(hook.Started());
  struct Case {
    alerts::Settings settings;
    std::string said;
  };
  // Each case is its own destination. Each failure message must contain what the other side said:
  // a protocol status, a connection error or an exit status.
  std::vector<Case> cases(4);
  cases[0].settings.Webhook = hook.Url();
  cases[0].said = "HTTP 503";
  cases[1].settings.Webhook = "http://127.0.0.1:" + std::to_string(testsupport::RefusedPort()) + "/";
  cases[1].said = "Couldn't connect";
  // The extra argument makes the recorder end with status 3, which the failure text reports.
  cases[2].settings.Command = {"/usr/bin/python3", kRecorder, dir.File("paged.jsonl"), "3"};
  cases[2].said = "exit status 3: paged";
  cases[3].settings.MailTo = {"ops@example.org"};
  cases[3].settings.Smtp = "smtp://127.0.0.1:" + std::to_string(testsupport::RefusedPort());
  cases[3].said = "Couldn't connect";
  for (const Case& c : cases) {
    const auto answer = only(c.settings)->Send({down("https://a.example/")}, 10s, {});
    ASSERT_FALSE(answer) << c.said;
    EXPECT_NE(answer.error().Message().find(c.said), std::string::npos) << answer.error().Message();
  }
}

struct Failures {
  std::mutex mu;
  std::vector<std::string> said;
  void Add(const util::Error& e) {
    std::lock_guard lock(mu);
    said.push_back(e.Message());
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return said;
  }
};

// A stop grace of 0 ms lets the Deliverer's destruction not wait on an attempt in progress. The 20
// s attempt timeout and 30 s give-up are longer than the test, so the silent destination stays
// pending until the end.
alerts::Policy quick() {
  alerts::Policy p;
  p.attemptTimeout = 20s;
  p.firstRetry = 50ms;
  p.maxRetry = 200ms;
  p.giveUpAfter = 30s;
  p.stopGrace = 0ms;
  return p;
}

// Alerts queued together leave as one message; a webhook that fails once is
// tried again and then delivered; a destination that never answers holds
// back neither of the others.
TEST(AlertDelivery, DigestsRetriesAndNoDestinationHoldsBackAnother) {
  testsupport::TempDir dir;
  testsupport::SmtpReceiver smtp;
  // The first request to this receiver fails with 503. The silent receiver never answers at all.
  testsupport::StatsReceiver flaky("503-once", 0);
  testsupport::StatsReceiver silent("silent", 0);
  ASSERT_TRUE(smtp.Started() && flaky.Started() && silent.Started());
  const std::string queuePath = dir.File("q.sqlite");
  {
    auto q = alerts::Queue::Open(queuePath);
    ASSERT_TRUE(q);
    for (const char* url : {"https://a.example/", "https://b.example/", "https://c.example/"}) {
      // Three alerts, each for three destination names, make nine queue entries. The names must
      // match each destination's Name().
      ASSERT_TRUE(q->Add(down(url), {"mail", "webhook", "stuck"}, alerts::NowMillis()));
    }
  }
  alerts::Settings mailTo;
  mailTo.MailTo = {"ops@example.org"};
  mailTo.Smtp = smtp.Url();
  alerts::Settings hookTo;
  hookTo.Webhook = flaky.Url();
  alerts::Settings stuckTo;
  stuckTo.Webhook = silent.Url();

  // The stuck webhook is the first destination, so a delivery in turn would
  // block behind it.
  class Renamed final : public alerts::Destination {
   public:
    explicit Renamed(std::unique_ptr<alerts::Destination> d) : d_(std::move(d)) {}
    std::string_view Name() const override { return "stuck"; }
    std::string Describe() const override { return d_->Describe(); }
    util::Expected<std::string> Send(const std::vector<Alert>& a, std::chrono::milliseconds t,
                                     std::stop_token s) override {
      return d_->Send(a, t, std::move(s));
    }

   private:
    std::unique_ptr<alerts::Destination> d_;
  };
  std::vector<std::unique_ptr<alerts::Destination>> destinations;
  destinations.push_back(std::make_unique<Renamed>(only(stuckTo)));
  destinations.push_back(only(mailTo));
  destinations.push_back(only(hookTo));

  // Every delivery but the stuck one's is done.
  auto q = alerts::Queue::Open(queuePath);
  ASSERT_TRUE(q);
  // Done means all nine entries are listed, the stuck ones are still pending, and every other
  // entry is sent.
  const auto othersDone = [&] {
    auto listed = q->List(0);
    if (!listed || listed->size() != 9) return false;
    for (const auto& entry : *listed) {
      if (entry.state != (entry.destination == "stuck" ? "pending" : "sent")) return false;
    }
    return true;
  };
  Failures failures;
  {
    alerts::Deliverer deliverer(queuePath, std::move(destinations), quick(),
                                [&](const util::Error& e) { failures.Add(e); });
    ASSERT_TRUE(testsupport::Eventually(othersDone));
    const auto mail = smtp.Messages();
    ASSERT_EQ(mail.size(), 1U);
    // All three queued alerts went out in one mail, and its subject names each of them.
    EXPECT_EQ(mail[0].Header("Subject"),
              "rvx web1: 3 alerts: down https://a.example/, down https://b.example/, down https://c.example/");
    // Two requests reached the flaky webhook: the one that failed and the retry. The retry still
    // carries all three alerts.
    ASSERT_EQ(flaky.Requests().size(), 2U);
    const auto second = nlohmann::json::parse(flaky.Requests()[1].Body);
    EXPECT_EQ(second["count"], 3);
    // The stuck destination got its single request and is still waiting on it.
    EXPECT_TRUE(testsupport::Eventually([&] { return silent.Requests().size() == 1; }));
  }
  // Stopped while the stuck one still waited: that attempt counts and stays pending.
  EXPECT_TRUE(othersDone());
  // No failure is reported, because the stuck destination had not reached its give-up time.
  EXPECT_TRUE(failures.Get().empty());
  EXPECT_EQ(smtp.Messages().size(), 1U);
}

TEST(AlertDelivery, AFinalFailureIsSaidOnceAndTheAlertKeptAsFailed) {
  testsupport::TempDir dir;
  testsupport::StatsReceiver broken("500", 0);
  ASSERT_TRUE(broken.Started());
  const std::string queuePath = dir.File("q.sqlite");
  {
    auto q = alerts::Queue::Open(queuePath);
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->Add(down("https://a.example/"), {"webhook"}, alerts::NowMillis()));
  }
  alerts::Settings hookTo;
  hookTo.Webhook = broken.Url();
  auto policy = quick();
  // With retries of 50 to 200 ms, a 300 ms give-up allows only a few attempts before the alert is
  // given up.
  policy.giveUpAfter = 300ms;
  std::vector<std::unique_ptr<alerts::Destination>> destinations;
  destinations.push_back(only(hookTo));
  Failures failures;
  alerts::Deliverer deliverer(queuePath, std::move(destinations), policy,
                              [&](const util::Error& e) { failures.Add(e); });
  // The test waits for the failure report first, then for the queue entry's state to turn to
  // failed.
  ASSERT_TRUE(testsupport::Eventually([&] { return !failures.Get().empty(); }));
  auto q = alerts::Queue::Open(queuePath);
  ASSERT_TRUE(q);
  ASSERT_TRUE(testsupport::Eventually([&] {
    auto listed = q->List(0);
    return listed && listed->size() == 1 && (*listed)[0].state == "failed";
  }));
  const auto said = failures.Get();
  // Several attempts failed, yet exactly one message is reported.
  ASSERT_EQ(said.size(), 1U);
  // The message names the destination kind and its URL, then the server's final answer.
  EXPECT_NE(said[0].find("alert not delivered to webhook " + broken.Url()), std::string::npos) << said[0];
  EXPECT_NE(said[0].find(": HTTP 500"), std::string::npos) << said[0];
}

}  // namespace
