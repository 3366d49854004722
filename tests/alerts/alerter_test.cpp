/*
 * Drives an Alerter against a local HTTP receiver that answers 200. The tests check which site
 * changes, host faults, certificate dates and reminders become webhook messages, and that a run's
 * alerts leave as one digest. They also check that a restart over the same queue file neither
 * loses nor repeats a message. Each alerter gets short retry intervals and records reported
 * failures under a mutex. Messages are read back by polling the receiver until the expected number
 * has arrived.
 */
#include "alerts/alerter.hpp"

#include "support/eventually.hpp"
#include "support/stats_receiver.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;
using alerts::SiteChange;
using alerts::SiteState;

class AlerterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(hook_.Started()); }

  // The webhook is always set to the local receiver, whatever settings are passed in, so a test
  // only sets the options it checks.
  std::unique_ptr<alerts::Alerter> start(alerts::Settings settings = {}) {
    settings.Webhook = hook_.Url();
    alerts::Policy policy;
    // Short retry intervals keep any redelivery within the wait that posted() allows.
    policy.firstRetry = 50ms;
    policy.maxRetry = 200ms;
    auto alerter = alerts::Alerter::Start(settings, dir_.File("q.sqlite"), {"web1", "1000012345"},
                                          alerts::MakeDestinations(settings), policy, [this](const util::Error& e) {
                                            std::lock_guard lock(mu_);
                                            failures_.push_back(e.Message());
                                          });
    EXPECT_TRUE(alerter) << alerter.error().Message();
    return alerter ? std::move(*alerter) : nullptr;
  }

  // The bodies posted so far, once `count` have arrived.
  std::vector<nlohmann::json> posted(std::size_t count) {
    // Returns every request received so far, which can be more than count. Callers assert the
    // exact number themselves.
    EXPECT_TRUE(testsupport::Eventually([&] { return hook_.Requests().size() >= count; })) << count;
    std::vector<nlohmann::json> bodies;
    for (const auto& r : hook_.Requests()) bodies.push_back(nlohmann::json::parse(r.Body));
    return bodies;
  }

  testsupport::TempDir dir_;
  // The receiver answers "200", so each message is delivered on its first attempt.
  testsupport::StatsReceiver hook_{"200", 0};
  std::mutex mu_;
  std::vector<std::string> failures_;
};

// Builds a change at a fixed time. A change into Down carries a cause and code 523. Any other
// change carries no cause and code 200.
SiteChange change(std::string url, SiteState from, SiteState to) {
  return SiteChange{std::move(url),
                    from,
                    to,
                    1800000000,
                    to == SiteState::Down ? "connection refused" : "",
                    to == SiteState::Down ? 523 : 200};
}

// Only a change into "down", or out of it, is news; a run's changes leave
// together as one message when the run ends.
TEST_F(AlerterTest, ARunsChangesLeaveAsOneDigestAndOnlyDownAndBackAreNews) {
  auto alerter = start();
  // A first sighting that is up is not news, so only three of these four changes reach the digest.
  alerter->Changed(change("https://new.example/", SiteState::Unknown, SiteState::Up));
  alerter->Changed(change("https://a.example/", SiteState::Up, SiteState::Down));
  alerter->Changed(change("https://b.example/", SiteState::Unknown, SiteState::Down));
  alerter->Changed(change("https://c.example/", SiteState::Down, SiteState::Up));
  // Nothing is posted before RunEnded, even after four changes.
  EXPECT_TRUE(hook_.Requests().empty());
  alerter->RunEnded(false, std::time(nullptr));
  const auto bodies = posted(1);
  ASSERT_EQ(bodies.size(), 1U);
  EXPECT_EQ(bodies[0]["count"], 3);
  // The digest keeps the order in which Changed was called: a, b, then c.
  EXPECT_EQ(bodies[0]["alerts"][0]["event"], "down");
  EXPECT_EQ(bodies[0]["alerts"][0]["url"], "https://a.example/");
  EXPECT_EQ(bodies[0]["alerts"][0]["code"], 523);
  EXPECT_EQ(bodies[0]["alerts"][1]["url"], "https://b.example/");
  EXPECT_EQ(bodies[0]["alerts"][2]["event"], "up");
  EXPECT_EQ(bodies[0]["alerts"][2]["url"], "https://c.example/");
  EXPECT_EQ(bodies[0]["server_id"], "1000012345");
}

// A daemon that stopped before its run ended still sends what it held,
// once, when it starts again; what was sent is not sent again.
TEST_F(AlerterTest, ARestartNeitherLosesNorRepeats) {
  {
    auto alerter = start();
    alerter->Changed(change("https://a.example/", SiteState::Up, SiteState::Down));
    alerter->RunEnded(false, std::time(nullptr));
    posted(1);
    // This change's run never ends, so the restart below is the only thing that can send it.
    alerter->Changed(change("https://b.example/", SiteState::Up, SiteState::Down));
  }
  auto alerter = start();
  // The new alerter sends the held change as soon as it starts, with no RunEnded call.
  const auto bodies = posted(2);
  ASSERT_EQ(bodies.size(), 2U);
  EXPECT_EQ(bodies[1]["url"], "https://b.example/");
  EXPECT_EQ(bodies[1]["count"], 1);
  alerter->RunEnded(false, std::time(nullptr));
  alerter.reset();
  alerter = start();
  alerter->RunEnded(false, std::time(nullptr));
  alerter.reset();
  // Two more starts and ended runs with nothing new post nothing. The receiver still holds only
  // the two messages.
  EXPECT_EQ(hook_.Requests().size(), 2U);
}

TEST_F(AlerterTest, AFaultOfTheHostIsSaidOnceUntilARunWithoutIt) {
  auto alerter = start();
  const std::int64_t now = std::time(nullptr);
  alerter->HostFault("no name server answered", now);
  // The repeated fault in the same run, and the same fault in the next run below, add no second
  // message.
  alerter->HostFault("no name server answered", now);
  // true is passed after each run in which HostFault was called, and false after a run without
  // one.
  alerter->RunEnded(true, now);
  alerter->HostFault("no name server answered", now + 60);
  alerter->RunEnded(true, now + 60);
  auto bodies = posted(1);
  EXPECT_EQ(bodies[0]["event"], "host");
  EXPECT_EQ(bodies[0]["url"], "");
  EXPECT_EQ(bodies[0]["cause"], "no name server answered");
  EXPECT_EQ(bodies[0]["count"], 1);
  // A run that ends with false clears the fault, so the next fault, with a new cause, is news
  // again.
  alerter->RunEnded(false, now + 120);
  alerter->HostFault("network is unreachable", now + 180);
  alerter->RunEnded(true, now + 180);
  bodies = posted(2);
  ASSERT_EQ(bodies.size(), 2U);
  EXPECT_EQ(bodies[1]["cause"], "network is unreachable");
}

TEST_F(AlerterTest, ACertificateIsWarnedOfOnceWhenItNearsItsEndAndOnceWhenExpired) {
  alerts::Settings settings;
  settings.CertificateDays = 14;
  auto alerter = start(settings);
  const std::int64_t now = std::time(nullptr);
  // The expiry is 10 days and 100 s ahead, inside the 14-day window. (10*86400+100)/86400 rounds
  // down to the "10 days" in the text.
  const std::int64_t expiry = now + 10 * 86400 + 100;
  // 20 days out is beyond the 14-day window, so this site is never warned of.
  alerter->Certificate("https://far.example/", now + 20 * 86400, now);
  alerter->Certificate("https://a.example/", expiry, now);
  // The same certificate seen an hour later, still before expiry, is not warned of again.
  alerter->Certificate("https://a.example/", expiry, now + 3600);
  alerter->RunEnded(false, now);
  auto bodies = posted(1);
  ASSERT_EQ(bodies.size(), 1U);
  EXPECT_EQ(bodies[0]["event"], "certificate");
  EXPECT_EQ(bodies[0]["url"], "https://a.example/");
  EXPECT_EQ(bodies[0]["cause"], "certificate ends in 10 days");
  EXPECT_EQ(bodies[0]["count"], 1);

  alerter.reset();
  alerter = start(settings);
  // After a restart over the same queue file, the earlier warning is still remembered, so a check
  // a day later sends nothing.
  alerter->Certificate("https://a.example/", expiry, now + 86400);
  // Seen one second past its end, the certificate is news again, this time as expired.
  alerter->Certificate("https://a.example/", expiry, expiry + 1);
  alerter->RunEnded(false, expiry + 1);
  bodies = posted(2);
  ASSERT_EQ(bodies.size(), 2U);
  EXPECT_EQ(bodies[1]["cause"], "certificate expired");
  EXPECT_EQ(bodies[1]["count"], 1);
}

TEST_F(AlerterTest, ASiteStillDownIsRemindedOfEveryRemindMinutes) {
  alerts::Settings settings;
  settings.RemindMinutes = 30;
  auto alerter = start(settings);
  const std::int64_t now = std::time(nullptr);
  alerter->Changed(change("https://a.example/", SiteState::Up, SiteState::Down));
  alerter->RunEnded(false, now);
  posted(1);
  // 29 minutes is under RemindMinutes of 30, so no reminder yet. At 31 minutes the second message
  // follows.
  alerter->RunEnded(false, now + 29 * 60);
  alerter->RunEnded(false, now + 31 * 60);
  auto bodies = posted(2);
  ASSERT_EQ(bodies.size(), 2U);
  EXPECT_EQ(bodies[1]["url"], "https://a.example/");
  EXPECT_EQ(bodies[1]["reminder"], true);
  // A reminder is flagged in the body, and its text says "still down" instead of "down".
  EXPECT_EQ(bodies[1]["text"], "rvx web1: still down https://a.example/");
  alerter->Changed(change("https://a.example/", SiteState::Down, SiteState::Up));
  // The site's return leaves as a single "up" alert, with no reminder bundled in.
  alerter->RunEnded(false, now + 120 * 60);
  bodies = posted(3);
  ASSERT_EQ(bodies.size(), 3U);
  EXPECT_EQ(bodies[2]["event"], "up");
  EXPECT_EQ(bodies[2]["count"], 1);
}

TEST(AlerterWithoutDestination, QueuesAndSendsNothing) {
  testsupport::TempDir dir;
  // The empty destination list gives the alerter nowhere to deliver.
  auto alerter = alerts::Alerter::Start({}, dir.File("q.sqlite"), {"web1", ""}, {}, {}, [](const util::Error&) {});
  ASSERT_TRUE(alerter);
  (*alerter)->Changed(change("https://a.example/", SiteState::Up, SiteState::Down));
  (*alerter)->HostFault("no route", 1);
  (*alerter)->RunEnded(true, 1);
  auto q = alerts::Queue::Open(dir.File("q.sqlite"));
  ASSERT_TRUE(q);
  auto listed = q->List(0);
  ASSERT_TRUE(listed);
  // With no destination, changes and host faults are not even queued.
  EXPECT_TRUE(listed->empty());
}

}  // namespace
