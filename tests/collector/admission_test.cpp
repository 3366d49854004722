/*
 * Exercises the collector's address and time-zone rules through its public parsers and the
 * Admission gate. Network and address parsing are checked in both families, YesterdayAt on zones
 * around a month end and a clock change, and ParseSettings on its defaults and on errors that must
 * name the bad key. Admission is built from parsed settings and a pins file in a per-test
 * temporary directory, and is opened before use. The pins it writes are then reread by fresh
 * Admission objects, to show that they persist and that an unterminated last line is discarded.
 */
#include "collector/admission.hpp"

#include "collector/day.hpp"
#include "collector/network.hpp"
#include "collector/settings.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>

namespace collector {
namespace {

// Dereferences the parse result unchecked, so each literal passed here must be a valid address.
Address addr(const char* text) { return *ParseAddress(text); }

TEST(Network, MatchesByPrefixInBothFamilies) {
  struct Case {
    const char* network;
    const char* address;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"10.1.0.0/16", "10.1.255.3", true},      {"10.1.0.0/16", "10.2.0.1", false},
      {"192.0.2.7", "192.0.2.7", true},         {"192.0.2.7", "192.0.2.8", false},
      {"0.0.0.0/0", "203.0.113.9", true},       {"0.0.0.0/0", "2001:db8::1", false},
      {"2001:db8::/32", "2001:db8:5::1", true}, {"2001:db8::/32", "2001:db9::1", false},
      {"10.0.0.0/8", "::ffff:10.3.4.5", true},  {"10.0.0.0/9", "10.128.0.1", false},
  };
  for (const auto& c : cases) {
    const auto net = ParseNetwork(c.network);
    ASSERT_TRUE(net) << c.network;
    EXPECT_EQ(net->Contains(addr(c.address)), c.inside) << c.network << " " << c.address;
  }
  // Prefix lengths beyond 32 or 128, an empty prefix, a three-part IPv4 address, a host name and
  // characters after the prefix must all be refused.
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0/8", "host.example", "::1/129", "1.2.3.4/8x"}) {
    EXPECT_FALSE(ParseNetwork(bad)) << bad;
  }
  // A mapped address prints in its IPv4 form.
  EXPECT_EQ(addr("::ffff:10.3.4.5").Text(), "10.3.4.5");
}

TEST(Day, IsTheServersYesterdayInItsOwnZone) {
  struct Case {
    std::int64_t unixSeconds;
    const char* zone;
    const char* day;
  };
  // 2024-03-01 00:30 UTC is 01:30 in Berlin, 19:30 on 29 February in New York
  // and 14:30 on 1 March at +14.
  const std::int64_t t = 1709253000;
  // The expected day is the calendar day before the local date at that instant. In UTC, t falls on
  // 1 March, so yesterday is 29 February; in New York it is still 29 February, so yesterday is 28
  // February. One hour earlier, UTC is 29 February 23:30 while Berlin is already 1 March 00:30,
  // which is why those two zones differ there.
  const std::vector<Case> cases = {
      {t, "UTC", "2024-02-29"},
      {t, "Europe/Berlin", "2024-02-29"},
      {t, "America/New_York", "2024-02-28"},
      {t, "Pacific/Kiritimati", "2024-02-29"},
      {t - 3600, "UTC", "2024-02-28"},
      {t - 3600, "Europe/Berlin", "2024-02-29"},
      // The night clocks go forward in Berlin: 31 March 2024, 03:30 local.
      {1711848600, "Europe/Berlin", "2024-03-30"},
  };
  // YesterdayAt takes microseconds since the epoch, hence the factor of one million.
  for (const auto& c : cases) EXPECT_EQ(YesterdayAt(c.unixSeconds * 1000000, c.zone), c.day) << c.zone;
  EXPECT_TRUE(IsKnownTimeZone("Europe/Berlin"));
  EXPECT_FALSE(IsKnownTimeZone("Mars/Olympus"));
  EXPECT_FALSE(IsKnownTimeZone(""));
}

class AdmissionTest : public ::testing::Test {
 protected:
  Settings settings() {
    auto s = ParseSettings(R"({"allow":["10.0.0.0/8","2001:db8::/32"],
      "servers":[{"id":"berlin-1","time_zone":"Europe/Berlin","addresses":["10.1.0.5","10.1.0.6"]},
                 {"id":"tokyo-1","time_zone":"Asia/Tokyo"}]})");
    EXPECT_TRUE(s) << s.error().Message();
    return *s;
  }
  testsupport::TempDir tmp_;
};

TEST_F(AdmissionTest, BindsEachServerToItsAddresses) {
  const auto s = settings();
  Admission admission(s, tmp_.File("pins"));
  // Open must succeed before SourceAllowed or Admit is called; the later reopenings show that it
  // also reads the pins already in the file.
  ASSERT_TRUE(admission.Open());
  EXPECT_TRUE(admission.SourceAllowed(addr("10.9.9.9")));
  EXPECT_TRUE(admission.SourceAllowed(addr("2001:db8::7")));
  EXPECT_FALSE(admission.SourceAllowed(addr("192.0.2.1")));

  struct Case {
    const char* server;
    const char* source;
    bool accepted;
    const char* zone;
  };
  const std::vector<Case> cases = {
      {"berlin-1", "10.1.0.6", true, "Europe/Berlin"},
      {"berlin-1", "10.1.0.7", false, ""},          // not one of its registered addresses
      {"tokyo-1", "10.2.0.1", true, "Asia/Tokyo"},  // first seen: pinned
      {"tokyo-1", "10.2.0.1", true, "Asia/Tokyo"},
      {"tokyo-1", "10.2.0.2", false, ""},  // another address than the pinned one
      {"new-1", "10.3.0.1", true, ""},     // unregistered: pinned, the collector's zone
      {"new-1", "10.1.0.5", false, ""},
      {"unknown", "10.1.0.5", false, ""},  // never taken, from anywhere
  };
  for (const auto& c : cases) {
    const auto a = admission.Admit(c.server, addr(c.source));
    EXPECT_EQ(a.accepted, c.accepted) << c.server << " from " << c.source << ": " << a.reason;
    if (c.accepted) {
      EXPECT_EQ(a.timeZone, c.zone) << c.server;
    } else {
      EXPECT_FALSE(a.reason.empty());
    }
  }

  // The pins outlive the process; a line cut by a crash is no pin.
  testsupport::WriteFile(tmp_.File("pins"), testsupport::ReadFile(tmp_.File("pins")) + "cut-1\t10.4");
  Admission again(s, tmp_.File("pins"));
  ASSERT_TRUE(again.Open());
  EXPECT_FALSE(again.Admit("tokyo-1", addr("10.2.0.2")).accepted);
  EXPECT_TRUE(again.Admit("new-1", addr("10.3.0.1")).accepted);
  // Since the fragment was not read as a pin, cut-1 is unknown here and is pinned afresh to
  // 10.4.0.1.
  EXPECT_TRUE(again.Admit("cut-1", addr("10.4.0.1")).accepted);
  // The cut line was cut away, so the pin made after it is a whole line.
  Admission third(s, tmp_.File("pins"));
  ASSERT_TRUE(third.Open());
  EXPECT_TRUE(third.Admit("cut-1", addr("10.4.0.1")).accepted);
  // The third reader sees that pin whole, so another address for cut-1 is refused.
  EXPECT_FALSE(third.Admit("cut-1", addr("10.4.0.2")).accepted);
}

TEST_F(AdmissionTest, WithoutPinningOnlyTheRegistryIsTaken) {
  auto s = settings();
  // With pinning off, a registered server without addresses is taken from any allowed source, and
  // an unregistered one is refused.
  s.pinFirstSeen = false;
  Admission admission(s, tmp_.File("pins"));
  ASSERT_TRUE(admission.Open());
  EXPECT_TRUE(admission.Admit("tokyo-1", addr("10.2.0.1")).accepted);
  EXPECT_TRUE(admission.Admit("tokyo-1", addr("10.2.0.2")).accepted);
  EXPECT_FALSE(admission.Admit("new-1", addr("10.3.0.1")).accepted);
}

TEST(Settings, ReadsEveryKeyAndNamesTheOneThatIsWrong) {
  // A complete settings object. The bracketed IPv6 listen value is split into the bare address and
  // the port.
  const auto s = ParseSettings(R"({"listen":"[::1]:9443","tls_certificate":"/c.pem","tls_key":"/k.pem",
    "clickhouse":{"url":"http://ch:8123/","user":"rvx","password":"pw"},"database":"fleet","spool":"/s",
    "servers":[],"allow":["127.0.0.1"],"retention_days":90,"time_zone":"UTC"})");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->listenAddress, "::1");
  EXPECT_EQ(s->listenPort, 9443);
  EXPECT_EQ(s->clickhouse.user, "rvx");
  EXPECT_EQ(s->clickhouse.password, "pw");
  EXPECT_EQ(s->database, "fleet");
  EXPECT_EQ(s->retentionDays, 90);
  // An empty object is valid and yields the defaults checked below.
  const auto defaults = ParseSettings("{}");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->database, "rvx");
  EXPECT_EQ(defaults->spool, DefaultSpoolDir());
  EXPECT_TRUE(defaults->tlsCertificate.empty());

  struct Case {
    const char* text;
    const char* names;
  };
  // Each body breaks one rule, and the error message must contain the key given beside it. The
  // breaks are: a listen value with no port or with a port above 65535, a certificate without its
  // key, a database name with spaces and a semicolon, a /40 prefix, an unknown zone in a server, a
  // server without an id, an unknown key under clickhouse (reported by its dotted path), a number
  // given as a string, and an unknown top-level key.
  const std::vector<Case> cases = {
      {R"({"listen":"127.0.0.1"})", "listen"},
      {R"({"listen":"127.0.0.1:70000"})", "listen"},
      {R"({"tls_certificate":"/c.pem"})", "tls_key"},
      {R"({"database":"rvx; DROP TABLE x"})", "database"},
      {R"({"allow":["10.0.0.0/40"]})", "allow"},
      {R"({"servers":[{"id":"a","time_zone":"Mars/Olympus"}]})", "time_zone"},
      {R"({"servers":[{"time_zone":"UTC"}]})", "id"},
      {R"({"clickhouse":{"host":"x"}})", "clickhouse.host"},
      {R"({"retention_days":"90"})", "retention_days"},
      {R"({"listne":"127.0.0.1:1"})", "listne"},
  };
  for (const auto& c : cases) {
    const auto bad = ParseSettings(c.text);
    ASSERT_FALSE(bad) << c.text;
    EXPECT_NE(bad.error().Message().find(c.names), std::string::npos) << bad.error().Message();
  }
}

}  // namespace
}  // namespace collector
