/*
 * Exercises SiteTallies and its byte encoding. sample() feeds unordered latency buckets, hourly
 * outcomes and repeated causes, and the first test checks that the adds leave them sorted and
 * merged and that decoding the encoding gives the same figures back. The second test checks that
 * many damaged inputs, among them every proper prefix of a good encoding, are refused with a
 * single message.
 */
#include "dbservice/tallies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using dbservice::DecodeTallies;
using dbservice::EncodeTallies;
using dbservice::Series;
using dbservice::SiteTallies;

SiteTallies sample() {
  SiteTallies t;
  for (int bucket : {40, 7, 40, 299, 0}) t.AddSample(Series::Latency, bucket);
  t.AddSample(Series::Total, 12);
  t.AddOutcome(23, true, 1'500'000'000'000);
  t.AddOutcome(3, false, 0);
  t.AddOutcome(23, true, 7);
  // "refused" is added twice, so it holds count 2. It is expected after "dns_timeout", which means
  // causes are kept in key order rather than in the order they were added.
  t.AddCause("refused");
  t.AddCause("dns_timeout");
  t.AddCause("refused");
  return t;
}

TEST(TalliesTest, AddsKeepOrderAndEncodingGivesThemBack) {
  const SiteTallies t = sample();
  using Buckets = std::vector<std::pair<int, std::int64_t>>;
  EXPECT_EQ(t.series[0], (Buckets{{0, 1}, {7, 1}, {40, 2}, {299, 1}}));
  ASSERT_EQ(t.hours.size(), 2u);
  EXPECT_EQ(t.hours[1].hour, 23);
  EXPECT_EQ(t.hours[1].successful, 2);
  EXPECT_EQ(t.hours[1].successfulTime, 1'500'000'000'007);
  ASSERT_EQ(t.causes.size(), 2u);
  EXPECT_EQ(t.causes[1].key, "refused");
  EXPECT_EQ(t.causes[1].count, 2);

  auto back = DecodeTallies(EncodeTallies(t));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->series, t.series);
  EXPECT_EQ(back->hours.size(), t.hours.size());
  EXPECT_EQ(back->hours[0].failed, 1);
  EXPECT_EQ(back->hours[1].successfulTime, t.hours[1].successfulTime);
  EXPECT_EQ(back->causes[0].key, "dns_timeout");
  // Re-encoding the decoded tallies must give the same bytes, so the encoding depends only on the
  // figures.
  EXPECT_EQ(EncodeTallies(*back), EncodeTallies(t));

  // Empty input is not damage: it decodes to empty tallies.
  auto none = DecodeTallies("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->hours.empty());
}

// The store is the daemon's own file, but a damaged one must never crash
// the reader or be taken for other figures.
TEST(TalliesTest, DamagedBytesAreRefused) {
  const std::string good = EncodeTallies(sample());
  std::vector<std::string> bad = {
      std::string(1, '\x02') + good.substr(1),        // another version
      good + '\x00',                                  // left over
      std::string("\x01\x81", 2),                     // varint cut short
      std::string("\x01") + std::string(11, '\xff'),  // overlong varint
      std::string("\x01\x01\xac\x02\x01", 5),         // bucket 300, past the last
      std::string("\x01\x02\x05\x01\x05\x01", 6),     // bucket repeated
  };
  for (std::size_t cut = 1; cut < good.size(); ++cut) bad.push_back(good.substr(0, cut));
  for (const std::string& bytes : bad) {
    auto decoded = DecodeTallies(bytes);
    ASSERT_FALSE(decoded) << testing::PrintToString(bytes);
    EXPECT_EQ(decoded.error().Message(), "insight tallies are damaged");
  }
}

}  // namespace
