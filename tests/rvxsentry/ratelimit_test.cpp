/*
 * Checks how RateLimits turns one server answer (HTTP status, Retry-After and the rate-limits
 * header) into a span during which error events are refused, asked through Limited at chosen
 * points on its Clock. Each table case feeds a fresh object one Update, then probes just inside
 * the end of the span and at the end itself.
 */
#include "rvxsentry/ratelimit.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

using Clock = rvxsentry::RateLimits::Clock;
using std::chrono::seconds;

struct LimitCase {
  const char* name;
  long status;
  std::string retryAfter;
  std::string sentryLimits;
  // 0: events stay allowed; otherwise they are dropped for that long.
  int limitedMs;
};

TEST(RateLimitsTest, AnswersSetTheLimitOfErrorEvents) {
  const LimitCase cases[] = {
      {"plain 200", 200, "", "", 0},
      {"plain 500", 500, "", "", 0},
      {"429 with Retry-After", 429, "30", "", 30000},
      {"429 with fractional Retry-After", 429, "2.5", "", 2500},
      {"bare 429 limits a minute", 429, "", "", 60000},
      {"429 with garbled Retry-After limits a minute", 429, "soon", "", 60000},
      {"Retry-After without 429 is ignored", 503, "30", "", 0},
      {"header limiting errors", 429, "2700", "30:error:organization", 30000},
      {"header on a 200 counts too", 200, "", "30:error:key", 30000},
      {"empty category list means all", 200, "", "30::organization", 30000},
      {"errors among other categories", 429, "", "60:transaction:key, 30:default;error;security:organization", 30000},
      {"only other categories leave errors alone", 429, "2700", "60:transaction:key", 0},
      {"unknown categories are ignored", 429, "", "30:foo;bar:key", 0},
      {"extra dimensions are ignored", 200, "", "30:error:organization:quota_exceeded:custom", 30000},
      {"longest limit wins", 200, "", "10:error:key,40::organization", 40000},
      {"garbled header limits nothing", 429, "", "abc:error:key", 0},
  };
  // A fresh RateLimits for each case, so no limit carries over from an earlier row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rvxsentry::RateLimits limits;
    const auto now = Clock::now();
    limits.Update(c.status, c.retryAfter, c.sentryLimits, now);
    if (c.limitedMs == 0) {
      EXPECT_FALSE(limits.Limited(now));
    } else {
      // The limit ends exactly at now plus limitedMs: "2.5" gives 2500 ms, limited at 2499 ms and
      // free at 2500 ms. With "30:error:organization" beside Retry-After 2700, the header's 30 s
      // is the limit.
      const auto end = now + std::chrono::milliseconds(c.limitedMs);
      EXPECT_TRUE(limits.Limited(end - std::chrono::milliseconds(1)));
      EXPECT_FALSE(limits.Limited(end));
    }
  }
}

TEST(RateLimitsTest, ShorterNewLimitDoesNotShortenALongerOne) {
  rvxsentry::RateLimits limits;
  const auto now = Clock::now();
  // Limits only grow: after the 60 s update, the later 1 s and 2 s updates leave the end at now +
  // 60 s, still limited at 59 s.
  limits.Update(429, "60", "", now);
  limits.Update(429, "1", "", now);
  limits.Update(200, "", "2:error:key", now);
  EXPECT_TRUE(limits.Limited(now + seconds(59)));
}

TEST(RateLimitsTest, RetryAfterAsHttpDateLimitsUntilThatTime) {
  char date[64];
  // The date lies 120 s ahead, but the format drops sub-second parts, so the probes at 100 s and
  // 125 s leave a margin on both sides.
  const std::time_t later = std::time(nullptr) + 120;
  std::tm tm{};
  gmtime_r(&later, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  rvxsentry::RateLimits limits;
  const auto now = Clock::now();
  limits.Update(429, date, "", now);
  EXPECT_TRUE(limits.Limited(now + seconds(100)));
  EXPECT_FALSE(limits.Limited(now + seconds(125)));
}

TEST(RateLimitsTest, HugeValuesAreBoundedToADay) {
  rvxsentry::RateLimits limits;
  const auto now = Clock::now();
  // "1e300" seconds is held to one day: limited at 23 hours, free at 25.
  limits.Update(429, "1e300", "", now);
  EXPECT_TRUE(limits.Limited(now + std::chrono::hours(23)));
  EXPECT_FALSE(limits.Limited(now + std::chrono::hours(25)));
}

}  // namespace
