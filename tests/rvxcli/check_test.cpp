/*
 * Runs the built `rvx check` against a loopback site, a port that refuses connections, a local
 * name server, and certificates from a test authority. It checks each run's exit status, text and
 * JSON output. Exit 0 means every URL succeeded and 1 means some site failed. Exit 3 means only
 * this host's faults kept a URL from being probed; a failed site outweighs such a fault. Output
 * from the site must reach the terminal only as visible escapes.
 */
#include "checkfixture.hpp"
#include "support/certs.hpp"
#include "support/dnsd.hpp"
#include "support/httpd.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using namespace rvxcli_test;
using testsupport::SiteServer;

using CheckTest = LoopbackSiteTest;

TEST_F(CheckTest, EachKindOfSiteHasItsOutcomeCauseAndExitStatus) {
  const std::string refused = Refused();
  // Each case gives the arguments, the expected exit status, and text that must appear anywhere in
  // the output.
  for (const CheckCase& c : std::vector<CheckCase>{
           {"healthy", {"check", site_.Url("/status/200")}, 0, {"200 OK (success)", "phases       dns 0µs", "tls - ·"}},
           {"slow but in time", {"check", "--timeout", "5", site_.Url("/hold/300")}, 0, {"200 OK (success)"}},
           {"redirected",
            {"check", site_.Url("/chain/3/status/200")},
            0,
            {"200 OK (success)", "redirects    3 to " + site_.Url("/chain/0/status/200") + "\n"}},
           {"not redirected", {"check", site_.Url("/status/200")}, 0, {"redirects    -\n"}},
           // Seconds beyond what nanoseconds hold: as good as no bound.
           {"huge time-out", {"check", "--timeout", "99999999999", site_.Url("/status/200")}, 0, {"200 OK (success)"}},
           {"too slow",
            {"check", "--timeout", "1", site_.Url("/sleep-head/5000")},
            1,
            {"no response in time — recorded as 408 Request Timeout Error (failed)", "first byte - ·"}},
           {"refused",
            {"check", refused},
            1,
            {"connection refused — recorded as 523 Origin Is Unreachable (failed)",
             "connect - · tls - · first byte - · total "}},
           {"answer that is not 200",
            {"check", site_.Url("/status/503")},
            1,
            {"HTTP 503 Service Unavailable (failed)"}},
           {"one bad among good",
            {"check", site_.Url("/status/200"), refused},
            1,
            {"200 OK (success)", "connection refused"}},
       }) {
    ExpectCheckCase(c);
  }
}

TEST_F(CheckTest, UnknownNameIsNoSuchHost) {
  testsupport::NameServer server("127.0.53.3", {{"known.test", testsupport::NameAnswer::Address("127.0.0.1")}});
  // A name server on port 53 cannot be started without that privilege, so the test is skipped
  // rather than failed.
  if (!server.Started()) GTEST_SKIP() << "port 53 of 127.0.53.3 cannot be bound (needs root)";
  server.UseForProbes();
  const std::string port = std::to_string(site_.Port());
  ExpectCheckCase({"unknown name", {"check", "http://unknown.test:" + port + "/"}, 1, {"no such host"}});
  ExpectCheckCase({"known name", {"check", "http://known.test:" + port + "/status/200"}, 0, {"200 OK (success)"}});
}

// The valid certificate is expected to show 19 days left and the test authority's name. The
// expired and wrong-name ones fail before any first byte arrives.
TEST_F(CheckTest, CertificatesAreShownAndAnExpiredOneFails) {
  testsupport::TestAuthority authority;
  if (!authority.Made()) GTEST_SKIP() << "test certificates not made (python3-cryptography missing?)";
  authority.TrustForProbes();
  using Kind = testsupport::TestAuthority::Kind;
  SiteServer valid(authority.CertFile(Kind::Valid), authority.KeyFile(Kind::Valid));
  SiteServer expired(authority.CertFile(Kind::Expired), authority.KeyFile(Kind::Expired));
  SiteServer wrongName(authority.CertFile(Kind::WrongName), authority.KeyFile(Kind::WrongName));
  ASSERT_TRUE(valid.Started() && expired.Started() && wrongName.Started());
  ExpectCheckCase(
      {"valid", {"check", valid.Url("/status/200")}, 0, {"certificate  expires", "(19 days)", "rvx test CA"}});
  ExpectCheckCase({"expired",
                   {"check", expired.Url("/status/200")},
                   1,
                   {"certificate expired — recorded as ", "tls - · first byte - ·", "certificate  expired ",
                    "subject CN=expired site", "names 127.0.0.1\n", "valid from "}});
  ExpectCheckCase({"for another name",
                   {"check", wrongName.Url("/status/200")},
                   1,
                   {"certificate for another name — recorded as ", "subject CN=wrongname site", "names other.test\n"}});
}

// Nothing answers on the configured name server: every look-up is a fault
// of this host, and a URL with an address in it is still probed.
TEST_F(CheckTest, AHostFaultHasItsOwnExitStatusAndEveryUrlIsStillProbed) {
  // Pointing resolv.conf at an address where nothing listens makes every name look-up fail.
  testsupport::WriteResolvConf("127.0.53.99");
  const std::string unresolvable = Unresolvable();
  const std::string refused = Refused();
  for (const CheckCase& c : std::vector<CheckCase>{
           {"fault only", {"check", unresolvable}, 3, {"not probed: a fault of this host", "no name server"}},
           {"fault, then a healthy site", {"check", unresolvable, site_.Url("/status/200")}, 3, {"200 OK (success)"}},
           {"a failed site outweighs a fault", {"check", unresolvable, refused}, 1, {"connection refused"}},
       }) {
    ExpectCheckCase(c);
  }

  // JSON mode gives one object per URL in argument order. The unresolved URL has a null status and
  // a host_fault text, and the healthy one has a null host_fault.
  const CliRun run = RunCli({"check", "--json", unresolvable, site_.Url("/status/200")});
  EXPECT_EQ(run.exitStatus, 3);
  // Parsing without exceptions turns bad output into a non-array value, so the next assertion
  // fails and shows the output.
  const auto list = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_TRUE(list.is_array()) << run.out;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("success"), false);
  EXPECT_TRUE(list[0].at("status_code").is_null());
  EXPECT_NE(list[0].at("host_fault").get<std::string>().find("no name server"), std::string::npos);
  EXPECT_EQ(list[1].at("success"), true);
  EXPECT_TRUE(list[1].at("host_fault").is_null());
}

TEST_F(CheckTest, JsonGivesOneObjectPerUrl) {
  const std::string refused = Refused();
  const CliRun run = RunCli({"check", "--json", site_.Url("/status/200"), refused});
  EXPECT_EQ(run.exitStatus, 1);
  const auto list = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_TRUE(list.is_array()) << run.out;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("success"), true);
  EXPECT_EQ(list[0].at("status_code"), 200);
  EXPECT_TRUE(list[0].at("cause").is_null());
  EXPECT_GT(list[0].at("phases_us").at("total"), 0);
  EXPECT_EQ(list[1].at("success"), false);
  // The refused URL is recorded with cause "refused" and status 523. The healthy one has no cause,
  // no redirects, and its own URL as the final one.
  EXPECT_EQ(list[1].at("cause"), "refused");
  EXPECT_EQ(list[1].at("status_code"), 523);
  EXPECT_EQ(list[0].at("redirects"), 0);
  EXPECT_EQ(list[0].at("final_url"), site_.Url("/status/200"));
}

TEST_F(CheckTest, SitesWordsReachTheTerminalOnlyAsVisibleEscapes) {
  // The title set, the screen cleared, the text after it reversed.
  const std::string url = site_.Url("/status/404?reason=%1B]0;owned%07%1B[2J%E2%80%AEx");
  // The 404 reason carries percent-encoded ESC, BEL and a right-to-left override. The output must
  // hold none of these raw characters, only their escaped spellings.
  const CliRun run = RunCli({"check", url});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out.find_first_of("\x1b\x07"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("\u202e"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("404 \\x1b]0;owned\\x07\\x1b[2J\\u{202e}x (failed)"), std::string::npos) << run.out;
}

}  // namespace
