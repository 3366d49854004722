#include "present.hpp"

#include "htmlreport.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(PresentTest, TimesReadAsPeopleWriteThem) {
  struct Case {
    std::optional<double> micros;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, "-"},
                                         {0, "0µs"},
                                         {850.4, "850µs"},
                                         {999.4, "999µs"},
                                         {999.6, "1.0ms"},
                                         {12'345, "12.3ms"},
                                         {99'940, "99.9ms"},
                                         {250'000, "250ms"},
                                         {1'240'000, "1.24s"},
                                         {12'300'000, "12.3s"},
                                         {125'000'000, "2m05s"}}) {
    EXPECT_EQ(insightcli::FormatMicros(c.micros), c.want) << (c.micros ? *c.micros : -1);
  }
}

TEST(PresentTest, DaysLeftCountWholeDaysAndGoNegativeOnceExpired) {
  const std::int64_t now = 1'900'000'000;
  EXPECT_EQ(insightcli::DaysLeft(now + 86400 * 20 + 5, now), 20);
  EXPECT_EQ(insightcli::DaysLeft(now + 3600, now), 0);
  EXPECT_EQ(insightcli::DaysLeft(now - 1, now), -1);
  EXPECT_EQ(insightcli::DaysLeft(now - 86400 * 3, now), -3);
}

dbservice::SiteInsight site(std::string url, std::int64_t ok, std::int64_t failed, std::optional<double> p95) {
  dbservice::SiteInsight s;
  s.url = std::move(url);
  s.successful = ok;
  s.failed = failed;
  s.p95 = p95;
  return s;
}

TEST(PresentTest, WorstSitesComeFirst) {
  std::vector<dbservice::SiteInsight> sites = {
      site("fast", 10, 0, 1'000),     site("never-probed", 0, 0, std::nullopt), site("half-down", 5, 5, 2'000),
      site("slow", 10, 0, 3'000'000), site("down", 0, 7, std::nullopt),         site("b-equal", 10, 0, 5'000),
      site("a-equal", 10, 0, 5'000),  site("down-less", 0, 2, std::nullopt),
  };
  insightcli::SortWorstFirst(sites);
  std::vector<std::string> order;
  for (const auto& s : sites) order.push_back(s.url);
  EXPECT_EQ(order, (std::vector<std::string>{"down", "down-less", "half-down", "slow", "a-equal", "b-equal", "fast",
                                             "never-probed"}));
}

TEST(PresentTest, SlowestPhaseIncludesTheTransferOfTheBody) {
  dbservice::SiteInsight s;
  EXPECT_FALSE(insightcli::SlowestPhase(s));
  s.answered = 4;
  // dns, connect, tls, first byte, total
  s.phases = {{{100, {}}, {200, {}}, {300, {}}, {400, {}}, {5'000, {}}}};
  ASSERT_TRUE(insightcli::SlowestPhase(s));
  EXPECT_EQ(insightcli::SlowestPhase(s)->name, "transfer");
  EXPECT_DOUBLE_EQ(insightcli::SlowestPhase(s)->mean, 4'000);
  s.phases[3].mean = 4'500;
  EXPECT_EQ(insightcli::SlowestPhase(s)->name, "first byte");
}

TEST(PresentTest, LastFailureSaysTheCauseOrTheAnswer) {
  dbservice::SiteInsight s;
  EXPECT_EQ(insightcli::LastFailureText(s), "");
  s.lastCause = common::Cause::Refused;
  s.lastCode = 523;
  EXPECT_EQ(insightcli::LastFailureText(s), "connection refused (523)");
  s.lastCause = common::Cause::HttpStatus;
  s.lastCode = 503;
  EXPECT_EQ(insightcli::LastFailureText(s), "HTTP 503");
}

TEST(PresentTest, HtmlEscapingLeavesNoMarkupFromSites) {
  EXPECT_EQ(insightcli::EscapeHtml(R"(http://x/?a=<script>&b="'")"),
            "http://x/?a=&lt;script&gt;&amp;b=&quot;&#39;&quot;");
  dbservice::SiteInsight s = site("http://evil.example/<img src=x onerror=alert(1)>", 1, 1, 1000);
  s.certificate = common::Certificate{1, "CN=<b>bold</b>"};
  const std::string page = insightcli::HtmlReport({"2030-01-15", "<host>", 0}, {s});
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_EQ(page.find("<host>"), std::string::npos);
  EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
}

}  // namespace
