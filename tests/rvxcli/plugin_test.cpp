/*
 * Runs `rvx check --plugin` and checks its state line, its exit status and the performance data
 * after the "|". Exit 0 means OK, 1 WARNING, 2 CRITICAL and 3 UNKNOWN. Time thresholds are in
 * seconds, and days-left thresholds for certificates go after a comma. Each case's status line is
 * passed as the start the output must have.
 */
#include "checkfixture.hpp"
#include "support/certs.hpp"
#include "support/dnsd.hpp"
#include "support/httpd.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace rvxcli_test;
using testsupport::SiteServer;

using PluginTest = LoopbackSiteTest;

struct Case {
  std::string name;
  std::vector<std::string> args;
  int exitStatus;
  // The status line is the start the output must begin with.
  std::string statusLine;         // the start of the first line
  std::vector<std::string> says;  // anywhere in the output
};

// A plugin's output starts with its status line, the only line with a "|".
void expectCase(const Case& c) {
  const CliRun run = ExpectCheckCase({c.name, c.args, c.exitStatus, c.says, c.statusLine});
  // Equal positions mean the output's first "|" falls on the first line, or that neither the first
  // line nor the output has one.
  const std::string first = run.out.substr(0, run.out.find('\n'));
  EXPECT_EQ(run.out.find('|'), first.find('|')) << "one \"|\", on the status line: " << run.out;
}

TEST_F(PluginTest, StatesFollowTheOutcomesAndThresholds) {
  // The silent name server makes the unresolvable URL a fault of this host, which yields UNKNOWN
  // unless a failed site outweighs it.
  testsupport::WriteResolvConf("127.0.53.99");
  const std::string ok = site_.Url("/status/200");
  const std::string slow = site_.Url("/hold/300");
  const std::string refused = Refused();
  const std::string unresolvable = Unresolvable();
  for (const Case& c : std::vector<Case>{
           {"ok", {"check", "--plugin", ok}, 0, "RVX OK - 1 of 1 succeeded |", {" time=0.", "s;;;0 dns=", "OK " + ok}},
           {"slower than the warning",
            {"check", "--plugin", "--warning", "0.1", "--critical", "5", slow},
            1,
            "RVX WARNING - 1 of 1 over a warning threshold: " + slow + " took 0.",
            {"time=0.", "s;0.1;5;0"}},
           {"slower than the critical",
            {"check", "--plugin", "--warning", "0.05", "--critical", "0.1", slow},
            2,
            "RVX CRITICAL - 1 of 1 failed: " + slow + " took",
            {"over 0.1s"}},
           {"one failed of two",
            {"check", "--plugin", ok, refused},
            2,
            "RVX CRITICAL - 1 of 2 failed: " + refused + " connection refused |",
            {"'" + ok + " time'=", "'" + refused + " connect'=", "OK " + ok + ": 200 OK in"}},
           {"answer that is not 200",
            {"check", "--plugin", site_.Url("/status/503")},
            2,
            "RVX CRITICAL - 1 of 1 failed: ",
            {"HTTP 503"}},
           {"fault of this host",
            {"check", "--plugin", ok, unresolvable},
            3,
            "RVX UNKNOWN - 1 of 2 not probed: " + unresolvable,
            {"no name server"}},
           {"failed outweighs the host's fault",
            {"check", "--plugin", unresolvable, refused},
            2,
            "RVX CRITICAL - 1 of 2 failed",
            {"UNKNOWN " + unresolvable}},
           {"bad threshold",
            {"check", "--plugin", "--warning", "soon", ok},
            3,
            "RVX UNKNOWN - --warning: a threshold is",
            {}},
           {"no URL", {"check", "--plugin"}, 3, "RVX UNKNOWN - check needs at least one URL", {}},
           {"json is not plugin output", {"check", "--plugin", "--json", ok}, 3, "RVX UNKNOWN - ", {}},
       }) {
    expectCase(c);
  }
}

// The valid certificate has 19 days left. The performance data "certificate_days=19;30:;7:" shows
// default day thresholds of 30 for warning and 7 for critical.
TEST_F(PluginTest, CertificateDaysLeftAgainstTheThresholds) {
  testsupport::TestAuthority authority;
  if (!authority.Made()) GTEST_SKIP() << "test certificates not made (python3-cryptography missing?)";
  authority.TrustForProbes();
  using Kind = testsupport::TestAuthority::Kind;
  SiteServer valid(authority.CertFile(Kind::Valid), authority.KeyFile(Kind::Valid));
  SiteServer expired(authority.CertFile(Kind::Expired), authority.KeyFile(Kind::Expired));
  ASSERT_TRUE(valid.Started() && expired.Started());
  const std::string url = valid.Url("/status/200");
  // The valid certificate ends in 19 days.
  for (const Case& c : std::vector<Case>{
           {"under the default warning",
            {"check", "--plugin", url},
            1,
            "RVX WARNING - 1 of 1 over a warning threshold: " + url + " certificate ends in 19 days, under 30",
            {"certificate_days=19;30:;7:"}},
           {"under a critical",
            {"check", "--plugin", "--critical", ",20", url},
            2,
            "RVX CRITICAL - 1 of 1 failed: " + url + " certificate ends in 19 days, under 20",
            {}},
           {"above both",
            {"check", "--plugin", "--warning", ",10", "--critical", ",5", url},
            0,
            "RVX OK",
            {"certificate_days=19;10:;5:"}},
           {"expired",
            {"check", "--plugin", expired.Url("/")},
            2,
            "RVX CRITICAL - 1 of 1 failed: " + expired.Url("/") + " certificate expired",
            {}},
       }) {
    expectCase(c);
  }
}

}  // namespace
