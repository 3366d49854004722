/*
 * Tests the text forms an alert takes: local time with its offset, the webhook's JSON body, the
 * mail subject and the environment given to a command. Every test sets TZ to a fixed zone, so the
 * expected offsets do not depend on the machine's zone.
 */
#include "alerts/alert.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

namespace {

using alerts::Alert;
using alerts::Event;

Alert down(std::string url) {
  return Alert{Event::Down, std::move(url), 1800000000, "timed out after 10 s", 408, "web1", "1000012345", false};
}

class AlertForms : public ::testing::Test {
 protected:
  void SetUp() override {
    // tzset makes the C library read TZ again. Without it, the local-time conversion could keep
    // using the zone it read earlier.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(AlertForms, SinceIsLocalTimeWithItsOffset) {
  // The two instants fall on either side of a daylight-saving change, so one gets +01:00 and the
  // other +02:00.
  EXPECT_EQ(alerts::Rfc3339(1800000000), "2027-01-15T09:00:00+01:00");
  EXPECT_EQ(alerts::Rfc3339(1790000000), "2026-09-21T16:13:20+02:00");
}

TEST_F(AlertForms, WebhookBodyCarriesTheFirstAlertsKeysAndEveryAlert) {
  const auto body =
      nlohmann::json::parse(alerts::WebhookBody({down("https://a.example/"), down("https://b.example/")}));
  EXPECT_EQ(body["event"], "down");
  EXPECT_EQ(body["url"], "https://a.example/");
  EXPECT_EQ(body["since"], "2027-01-15T09:00:00+01:00");
  EXPECT_EQ(body["cause"], "timed out after 10 s");
  EXPECT_EQ(body["code"], 408);
  EXPECT_EQ(body["host"], "web1");
  EXPECT_EQ(body["server_id"], "1000012345");
  EXPECT_EQ(body["count"], 2);
  ASSERT_EQ(body["alerts"].size(), 2U);
  EXPECT_EQ(body["alerts"][1]["url"], "https://b.example/");
  // The top-level event, url and cause keys repeat only the first alert. count, the alerts array
  // and text cover both alerts.
  EXPECT_EQ(body["text"], "rvx web1: 2 alerts: down https://a.example/, down https://b.example/");
}

// A site's URL or a cause holding a line break could otherwise add mail headers.
TEST_F(AlertForms, SubjectNamesEventAndSiteOnOneLineOfBoundedLength) {
  EXPECT_EQ(alerts::Subject({down("https://a.example/")}), "rvx web1: down https://a.example/");
  Alert up = down("https://a.example/\r\nBcc: x@evil");
  up.event = Event::Up;
  // The CR LF pair comes out as two spaces, so the subject stays on one header line.
  EXPECT_EQ(alerts::Subject({up}), "rvx web1: up https://a.example/  Bcc: x@evil");

  std::vector<Alert> many;
  for (int i = 0; i < 50; ++i) many.push_back(down("https://site" + std::to_string(i) + ".example/"));
  const std::string subject = alerts::Subject(many);
  EXPECT_TRUE(subject.starts_with("rvx web1: 50 alerts: down https://site0.example/, down")) << subject;
  // Fifty URLs would go past the bound, so the subject is cut short and ends with "...".
  EXPECT_LE(subject.size(), 210U);
  EXPECT_TRUE(subject.ends_with("...")) << subject;
}

TEST_F(AlertForms, CommandEnvironmentNamesASingleAlertsFields) {
  const auto one = alerts::CommandEnvironment({down("https://a.example/")});
  EXPECT_NE(std::find(one.begin(), one.end(), "RVX_EVENT=down"), one.end());
  EXPECT_NE(std::find(one.begin(), one.end(), "RVX_URL=https://a.example/"), one.end());
  EXPECT_NE(std::find(one.begin(), one.end(), "RVX_CODE=408"), one.end());
  EXPECT_NE(std::find(one.begin(), one.end(), "RVX_ALERT_COUNT=1"), one.end());

  const auto two = alerts::CommandEnvironment({down("https://a.example/"), down("https://b.example/")});
  EXPECT_NE(std::find(two.begin(), two.end(), "RVX_ALERT_COUNT=2"), two.end());
  // When there is more than one alert, no per-alert variable such as RVX_URL is set. Only
  // RVX_ALERT_COUNT describes the batch.
  for (const std::string& entry : two) EXPECT_FALSE(entry.starts_with("RVX_URL=")) << entry;
}

}  // namespace
