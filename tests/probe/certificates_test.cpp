/*
 * Probes local HTTPS servers whose certificates a test authority made, and checks the cause, the
 * certificate details and the phase timings of each probe. The fixture resets the root, skips when
 * the certificates could not be made, and has probes trust the authority. The probe helper runs
 * ProcessProber with a 10 s limit. When a probe fails, the helper records a test failure and
 * returns an empty Probe so that later checks still run.
 */
#include "probe/prober.hpp"
#include "processprober.hpp"
#include "support/certs.hpp"
#include "support/child.hpp"
#include "support/httpd.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Kind = testsupport::TestAuthority::Kind;
using testsupport::SiteServer;

constexpr auto kTimeout = 10s;

probe::Probe probe(const std::string& url) {
  auto probe = probetest::ProcessProber().Check(url, kTimeout);
  EXPECT_TRUE(probe) << url << ": " << (probe ? "" : probe.error().Message());
  // An empty Probe lets the caller's checks report what is missing instead of the test stopping
  // here.
  return probe ? *probe : probe::Probe{};
}

// HTTPS sites whose certificates a test authority signed, which the probes
// of this build trust while a test runs.
class CertificatesTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::ResetRoot();
    // A missing certificate toolkit skips the test rather than failing it.
    if (!authority_.Made()) GTEST_SKIP() << "test certificates not made (python3-cryptography missing?)";
    authority_.TrustForProbes();
  }
  void TearDown() override { testsupport::ResetRoot(); }

  testsupport::TestAuthority authority_;
};

// A valid certificate gives 200; expired and wrong-name certificates give 523 with their own
// causes.
TEST_F(CertificatesTest, CertificateFaultsHaveTheirCause) {
  struct Case {
    Kind kind;
    std::int64_t code;
    common::Cause cause;
    std::string subject;
    std::vector<std::string> names;
  };
  for (const Case& c : std::vector<Case>{
           {Kind::Valid, 200, common::Cause::None, "CN=valid site", {"127.0.0.1"}},
           {Kind::Expired, 523, common::Cause::CertExpired, "CN=expired site", {"127.0.0.1"}},
           {Kind::WrongName, 523, common::Cause::CertWrongName, "CN=wrongname site", {"other.test"}},
       }) {
    // Each kind of certificate gets its own server.
    SiteServer site(authority_.CertFile(c.kind), authority_.KeyFile(c.kind));
    ASSERT_TRUE(site.Started());
    const probe::Probe p = probe(site.Url("/status/200"));
    EXPECT_EQ(p.result.StatusCode, c.code) << common::CauseKey(c.cause);
    EXPECT_EQ(common::CauseKey(p.detail.cause), common::CauseKey(c.cause));
    // The certificate as presented, also when it failed, and the connect
    // phase the failed handshake came after.
    ASSERT_TRUE(p.detail.certificate) << common::CauseKey(c.cause);
    EXPECT_NE(p.detail.certificate->subject.find(c.subject), std::string::npos) << p.detail.certificate->subject;
    EXPECT_EQ(p.detail.certificate->names, c.names);
    EXPECT_LT(p.detail.certificate->notBefore, p.detail.certificate->notAfter);
    // The connect phase is timed even when the handshake after it failed.
    EXPECT_GT(p.detail.phases.connect, 0us) << common::CauseKey(c.cause);
  }
}

TEST_F(CertificatesTest, CertificateIsReadOnANewConnectionOnly) {
  SiteServer site(authority_.CertFile(Kind::Valid), authority_.KeyFile(Kind::Valid));
  ASSERT_TRUE(site.Started());
  const auto now = std::chrono::system_clock::now();
  const probe::Probe first = probe(site.Url("/status/200"));
  ASSERT_EQ(first.result.StatusCode, 200);
  ASSERT_TRUE(first.detail.certificate);
  const std::chrono::system_clock::time_point notAfter{std::chrono::seconds(first.detail.certificate->notAfter)};
  // The window accepts a validity of about 20 days from now, with a day's slack either way.
  EXPECT_GT(notAfter, now + std::chrono::days(19));
  EXPECT_LT(notAfter, now + std::chrono::days(21));
  EXPECT_NE(first.detail.certificate->issuer.find("rvx test CA"), std::string::npos)
      << first.detail.certificate->issuer;
  EXPECT_GT(first.detail.phases.tls, 0us);

  // The second probe of the same site must carry no certificate and no TLS time, which is what the
  // test's name describes as no new connection.
  const probe::Probe again = probe(site.Url("/status/200"));
  EXPECT_EQ(again.result.StatusCode, 200);
  EXPECT_FALSE(again.detail.certificate);
  EXPECT_EQ(again.detail.phases.tls, 0us);
}

TEST_F(CertificatesTest, HeadTooLargeOverHttp2IsTheSitesAnswerTooLarge) {
  struct Case {
    const char* name;
    const char* lines;
    const char* size;
    std::int64_t code;
    common::Cause cause;
  };
  // The second row sends a head of 400 × 1,000 = 400,000 bytes, which must count as the site's
  // answer being too large.
  for (const Case& c : std::vector<Case>{
           {"a head of two short lines", "2", "20", 200, common::Cause::None},
           {"a head of 400 lines of 1,000 bytes", "400", "1000", 523, common::Cause::AnswerTooLarge},
       }) {
    // Debian's own interpreter, which has python3-h2.
    testsupport::Child site({"/usr/bin/python3", std::string(RVX_SOURCE_DIR) + "/tests/support/h2flood.py", "--cert",
                             authority_.CertFile(Kind::Valid), "--key", authority_.KeyFile(Kind::Valid), "--lines",
                             c.lines, "--size", c.size});
    // The helper's first line is "ready " followed by the port, so substr(6) leaves just the port.
    ASSERT_TRUE(site.FirstLine().starts_with("ready ")) << c.name << ": " << site.FirstLine();
    const std::string url = "https://127.0.0.1:" + site.FirstLine().substr(6) + "/";
    const probe::Probe p = probe(url);
    EXPECT_EQ(p.result.StatusCode, c.code) << c.name;
    EXPECT_EQ(common::CauseKey(p.detail.cause), common::CauseKey(c.cause)) << c.name;
  }
}

}  // namespace
