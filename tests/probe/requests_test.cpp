/*
 * Tests the HTTP probe through the shared ProcessProber against a local SiteServer whose paths
 * script the answers: status codes, redirect chains, held or stalled heads and bodies, cut-off and
 * oversized answers. Each probe yields a Result and a detail holding the cause, the responded
 * flag, the phase times and the certificate. expectOutcome checks them against a Case row and
 * checks that they agree with each other. The remaining tests cover TLS refusal and stalls,
 * certificate-time parsing, refused schemes, the headers sent, connection reuse, a proxy from the
 * environment, descriptor exhaustion and a 1 GiB body. The tests that change the environment or
 * the descriptor limit set it back afterwards.
 */
#include "probe/requests.hpp"

#include "probe/hopinfo.hpp"
#include "processprober.hpp"
#include "support/httpd.hpp"
#include "vars/buildconfig.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::SiteServer;

// Generous budget for the cases that are not about time-outs.
constexpr auto kTimeout = 10s;

// The probe of `url`; a fault of this host fails the test.
probe::Probe probe(const std::string& url, std::chrono::nanoseconds timeout) {
  // An error from Check is a fault of this host rather than of the site. The EXPECT marks the test
  // failed, and an empty Probe is returned so the remaining cases still run.
  auto probe = probetest::ProcessProber().Check(url, timeout);
  EXPECT_TRUE(probe) << url << ": " << (probe ? "" : probe.error().Message());
  return probe ? *probe : probe::Probe{};
}

// The outcome of probing `url`.
common::Result outcome(const std::string& url, std::chrono::nanoseconds timeout) { return probe(url, timeout).result; }

// One row of the table. code, status and hasError are what Result must carry, and cause is
// compared with the detail's cause through CauseKey.
struct Case {
  std::string name;
  std::string url;  // "@/path" is a path on the test's HTTP site
  std::chrono::nanoseconds timeout;
  std::int64_t code;
  std::string status;
  bool hasError;
  bool measured;  // Duration > 0, else Duration == 0
  common::Cause cause;
};

class RequestsTest : public testing::Test {
 protected:
  // Failing here if the server did not start keeps every case from probing a dead port.
  void SetUp() override { ASSERT_TRUE(site_.Started()); }
  // "@/status/204" becomes site_.Url("/status/204") once the "@" is dropped; any other URL passes
  // through unchanged.
  std::string resolve(const std::string& url) const { return url.starts_with("@") ? site_.Url(url.substr(1)) : url; }

  SiteServer site_;
};

void expectOutcome(const Case& c, const probe::Probe& p, const std::string& url) {
  SCOPED_TRACE(c.name);
  const common::Result& r = p.result;
  EXPECT_EQ(common::CauseKey(p.detail.cause), common::CauseKey(c.cause));
  // The cause never contradicts the outcome: a 408 is a time-out before any answer.
  EXPECT_EQ(common::IsTimeout(p.detail.cause), r.StatusCode == 408);
  // responded is false exactly for the two codes that mean no answer was read: 408 for a time-out
  // and 523 for unreachable.
  EXPECT_EQ(p.detail.responded, r.StatusCode != 408 && r.StatusCode != 523);
  // total is at least Duration divided by 1000. PhasesAddUpToTheProbe expects the two to be equal
  // for a 200.
  EXPECT_GE(p.detail.phases.total.count(), r.Duration / 1000);
  EXPECT_EQ(r.URL, url);
  EXPECT_EQ(r.StatusCode, c.code);
  EXPECT_EQ(r.Status, c.status);
  EXPECT_EQ(r.HasError, c.hasError);
  EXPECT_TRUE(r.Done);
  // Going by the table, only rows whose answer was read to its end have a Duration. A stalled or
  // cut body keeps its 200 but has HasError set and a zero Duration.
  if (c.measured) {
    EXPECT_GT(r.Duration, 0);
  } else {
    EXPECT_EQ(r.Duration, 0);
  }
}

TEST_F(RequestsTest, OutcomesFollowTheTableOfCases) {
  using common::Cause;
  const std::string unreachable = "523 Origin Is Unreachable";
  const std::string timedOut = "408 Request Timeout Error";
  // No answer, a refused URL or too many redirects give 523 "Origin Is Unreachable". A head that
  // never comes gives 408. Nine redirects are followed, and a tenth fails as TooManyRedirects.
  const std::vector<Case> cases = {
      {"200 with a body", "@/bytes/100000", kTimeout, 200, "200 OK", false, true, Cause::None},
      {"204", "@/status/204", kTimeout, 204, "204 No Content", true, true, Cause::HttpStatus},
      {"404", "@/status/404", kTimeout, 404, "404 Not Found", true, true, Cause::HttpStatus},
      {"500", "@/status/500", kTimeout, 500, "500 Internal Server Error", true, true, Cause::HttpStatus},
      {"own reason phrase", "@/status/404?reason=Gone%20Fishing", kTimeout, 404, "404 Gone Fishing", true, true,
       Cause::HttpStatus},
      {"no reason phrase", "@/status/503?reason=-", kTimeout, 503, "503", true, true, Cause::HttpStatus},
      {"3xx without Location is an answer", "@/status/302", kTimeout, 302, "302 Found", true, true, Cause::HttpStatus},
      {"redirect chain ending in 404", "@/chain/3/status/404", kTimeout, 404, "404 Not Found", true, true,
       Cause::HttpStatus},
      {"9 redirects are followed", "@/chain/9/status/200", kTimeout, 200, "200 OK", false, true, Cause::None},
      {"a tenth redirect fails", "@/chain/10/status/200", kTimeout, 523, unreachable, true, false,
       Cause::TooManyRedirects},
      {"head that never comes", "@/sleep-head/10000", 300ms, 408, timedOut, true, false, Cause::ResponseTimeout},
      {"body that stalls", "@/stall-body", 300ms, 200, "200 OK", true, false, Cause::BodyTimeout},
      {"body cut off", "@/cut-body", kTimeout, 200, "200 OK", true, false, Cause::BodyCutOff},
      {"header line of 110,000 bytes", "@/huge-line", kTimeout, 523, unreachable, true, false, Cause::AnswerTooLarge},
      {"status line of 110,000 bytes", "@/huge-status", kTimeout, 523, unreachable, true, false, Cause::AnswerTooLarge},
      {"head of 400 KB", "@/header-flood", kTimeout, 523, unreachable, true, false, Cause::AnswerTooLarge},
      {"closed without an answer", "@/close", kTimeout, 523, unreachable, true, false, Cause::Reset},
      {"reset without an answer", "@/reset", kTimeout, 523, unreachable, true, false, Cause::Reset},
      {"refused port", "http://127.0.0.1:" + std::to_string(testsupport::RefusedPort()) + "/", kTimeout, 523,
       unreachable, true, false, Cause::Refused},
      {"link-local address", "http://169.254.169.254/", kTimeout, 523, unreachable, true, false,
       Cause::LinkLocalRefused},
      {"file URL", "file:///etc/passwd", kTimeout, 523, unreachable, true, false, Cause::SchemeRefused},
      {"redirect to a file URL", "@/location?to=file:///etc/passwd", kTimeout, 523, unreachable, true, false,
       Cause::SchemeRefused},
      {"redirect to ftp", "@/location?to=ftp://127.0.0.1/", kTimeout, 523, unreachable, true, false,
       Cause::SchemeRefused},
      {"gopher URL", "gopher://127.0.0.1/", kTimeout, 523, unreachable, true, false, Cause::SchemeRefused},
      {"no scheme", "127.0.0.1/", kTimeout, 523, unreachable, true, false, Cause::SchemeRefused},
      {"empty URL", "", kTimeout, 523, unreachable, true, false, Cause::InvalidUrl},
      {"bad port", "http://127.0.0.1:99999/", kTimeout, 523, unreachable, true, false, Cause::InvalidUrl},
  };
  // Every row goes through the one static prober, so the rows share its transport and pooled
  // connections.
  for (const Case& c : cases) {
    const std::string url = resolve(c.url);
    expectOutcome(c, probe(url, c.timeout), url);
  }
}

TEST_F(RequestsTest, PhasesAddUpToTheProbe) {
  // The test expects a first byte of at least 200 ms on /hold/200, no DNS or TLS time for a
  // literal plain-http address, connect, TLS and first byte together within total, and no
  // certificate.
  const probe::Probe held = probe(site_.Url("/hold/200"), kTimeout);
  ASSERT_EQ(held.result.StatusCode, 200);
  const common::PhaseTimes& t = held.detail.phases;
  EXPECT_GE(t.firstByte, 200ms);
  EXPECT_EQ(t.tls, 0us);
  EXPECT_EQ(t.dns, 0us);
  EXPECT_LE(t.connect + t.tls + t.firstByte, t.total);
  EXPECT_EQ(t.total.count(), held.result.Duration / 1000);
  EXPECT_FALSE(held.detail.certificate);

  // Redirect hops add up: the waits of the hops.
  const probe::Probe chain = probe(site_.Url("/chain/2/hold/100"), kTimeout);
  ASSERT_EQ(chain.result.StatusCode, 200);
  // firstByte must cover at least the 100 ms hold of the last hop.
  EXPECT_GE(chain.detail.phases.firstByte, 100ms);
  EXPECT_LE(chain.detail.phases.firstByte, chain.detail.phases.total);
}

TEST(RequestsTlsTest, SelfSignedCertificateIsRefused) {
  SiteServer site(SiteServer::Scheme::Https);
  ASSERT_TRUE(site.Started());
  const std::string url = site.Url("/status/200");
  expectOutcome(
      {"self-signed", url, kTimeout, 523, "523 Origin Is Unreachable", true, false, common::Cause::CertUntrusted},
      probe(url, kTimeout), url);
  // The site records no request, so the refusal happens at the handshake, before any HTTP is sent.
  EXPECT_TRUE(site.Requests().empty());
}

// A port whose connections the kernel accepts and nobody ever answers.
class SilentPort {
 public:
  // Binding to port 0 lets the kernel choose a free loopback port, which getsockname reads back.
  // listen queues connections that nobody accepts, so a connect succeeds and then nothing arrives.
  // If any step fails, port_ stays 0, which the test asserts against.
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~SilentPort() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(RequestsTlsTest, HandshakeThatNeverAnswersIsATlsTimeOutAfterAMeasuredConnect) {
  SilentPort silent;
  ASSERT_GT(silent.Port(), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.Port()) + "/";
  // With a 300 ms budget, TLS must take at least 200 ms and connect must be measured above zero.
  const probe::Probe p = probe(url, 300ms);
  expectOutcome(
      {"stalled handshake", url, 300ms, 408, "408 Request Timeout Error", true, false, common::Cause::TlsTimeout}, p,
      url);
  EXPECT_GT(p.detail.phases.connect, 0us);
  EXPECT_GE(p.detail.phases.tls, 200ms);
  EXPECT_LE(p.detail.phases.connect + p.detail.phases.tls, p.detail.phases.total);
}

TEST(CertificateTimeTest, ReadsLibcurlsForm) {
  // The form has a three-letter month, a day padded with a space, the time, the year and "GMT".
  // ISO layouts, trailing text and an empty string all give no value.
  EXPECT_EQ(probe::parseCertificateTime("Jan  2 03:04:05 2030 GMT"), 1893553445);
  EXPECT_EQ(probe::parseCertificateTime("Dec 31 23:59:59 1999 GMT"), 946684799);
  EXPECT_FALSE(probe::parseCertificateTime("2030-01-02 03:04:05"));
  EXPECT_FALSE(probe::parseCertificateTime("Jan  2 03:04:05 2030 GMT trailing"));
  EXPECT_FALSE(probe::parseCertificateTime(""));
}

TEST_F(RequestsTest, UrlsWithoutAUsableSchemeAreNeverFetched) {
  const std::string hostPath = "127.0.0.1:" + std::to_string(site_.Port()) + "/status/200";
  // A bare host:port, a leading space or tab, and a malformed "HTTP//" scheme must each give 523.
  for (const std::string& url : {hostPath, " http://" + hostPath, "\thttp://" + hostPath, "HTTP//" + hostPath}) {
    const common::Result r = outcome(url, kTimeout);
    EXPECT_EQ(r.StatusCode, 523) << "[" << url << "]";
    EXPECT_EQ(r.Status, "523 Origin Is Unreachable");
  }
  // Not one of the four URLs may reach the site.
  EXPECT_TRUE(site_.Requests().empty());
}

TEST_F(RequestsTest, ProbeSendsOnlyItsUserAgentAndKeepsNoCookies) {
  for (int i = 0; i < 2; ++i) {
    const common::Result r = outcome(site_.Url("/cookie"), kTimeout);
    EXPECT_EQ(r.StatusCode, 200);
  }
  const auto requests = site_.Requests();
  // Two probes of /cookie make four requests at the site, so each probe makes two. None of them
  // may carry a Cookie header.
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& req : requests) {
    EXPECT_EQ(req.Header("User-Agent"), std::string("rvxkit/") + vars::kVersion);
    EXPECT_FALSE(req.HasHeader("Cookie")) << req.Path;
    for (const auto& [name, value] : req.Headers) {
      // Host, User-Agent and Accept are the only headers allowed.
      EXPECT_TRUE(name == "Host" || name == "User-Agent" || name == "Accept") << name << ": " << value;
    }
  }
}

TEST_F(RequestsTest, ConnectionsAreReusedAcrossProbesAndThreads) {
  std::set<int> ports;
  for (int i = 0; i < 3; ++i) {
    // Each thread is joined before the next starts, so the probes come one after another from
    // different threads.
    std::thread([&] { EXPECT_EQ(outcome(site_.Url("/status/200"), kTimeout).StatusCode, 200); }).join();
  }
  for (const auto& req : site_.Requests()) ports.insert(req.ClientPort);
  // Every request arrives from one client port, so a single connection served all three probes.
  EXPECT_EQ(ports.size(), 1u);
}

// The test site acts as the HTTP proxy. Its request line carries the absolute URL, which is what
// Path is checked against.
TEST_F(RequestsTest, ProxyFromTheEnvironmentIsUsed) {
  const char* saved = std::getenv("no_proxy");
  const std::string savedNoProxy = saved ? saved : "";
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  ::setenv("http_proxy", site_.Url("").c_str(), 1);
  // A .invalid name cannot resolve, so a 200 can only have come through the proxy.
  const common::Result r = outcome("http://site-behind-proxy.invalid/page", kTimeout);
  ::unsetenv("http_proxy");
  // no_proxy is put back only if it was set before.
  if (saved) ::setenv("no_proxy", savedNoProxy.c_str(), 1);

  EXPECT_EQ(r.StatusCode, 200);
  const auto requests = site_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Path, "http://site-behind-proxy.invalid/page");
}

// With every descriptor taken, Check returns an error rather than a 523 outcome, and the error
// carries the system's "Too many open files" text.
TEST_F(RequestsTest, NoDescriptorLeftIsAFaultOfTheHostNotOfTheSite) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need descriptors of their own (they probe memory through a pipe)";
#endif
  // The transport's own descriptors exist before the shortage.
  ASSERT_EQ(outcome(site_.Url("/status/200"), kTimeout).StatusCode, 200);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Lowering the soft limit to at most 512 keeps the fill loop short.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  // Opening /dev/null until open fails leaves no descriptor free.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  // A port with no pooled connection: the probe needs a new socket.
  auto probe = probetest::ProcessProber().Check("http://127.0.0.1:" + std::to_string(testsupport::RefusedPort()) + "/",
                                                kTimeout);
  // Descriptors and the limit are restored before any assertion, so a failure cannot leave the
  // process starved for the tests that follow.
  for (const int fd : held) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_FALSE(probe) << probe->result.Status;
  EXPECT_NE(probe.error().Message().find("Too many open files"), std::string::npos) << probe.error().Message();
}

TEST_F(RequestsTest, HugeBodyIsReadToItsEndWithoutBeingKept) {
  // A 1 GiB body gets a 300 s budget so that reading it to the end does not time out.
  constexpr long kBody = 1L << 30;
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const common::Result r = outcome(site_.Url("/bytes/" + std::to_string(kBody)), 300s);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_FALSE(r.HasError);
  EXPECT_GT(r.Duration, 0);
  // ru_maxrss is in KiB; keeping the body would add a whole GiB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);
}

}  // namespace
