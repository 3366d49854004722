#include "probe/prober.hpp"
#include "support/dnsd.hpp"
#include "support/eventually.hpp"
#include "support/httpd.hpp"
#include "support/keptreports.hpp"
#include "support/manualclock.hpp"
#include "support/tempdir.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::NameAnswer;
using testsupport::NameServer;
using testsupport::SiteServer;

// A site that is not on this host's loopback: an address added to lo, which
// no rule counts as local.
const std::string kRemoteAddress = "192.0.2.23";
const std::string kUnreachable = "523 Origin Is Unreachable";
const std::string kTimedOut = "408 Request Timeout Error";

std::map<std::string, NameAnswer> zone() {
  NameAnswer both{{"127.0.0.1"}, {"::1"}, "", false, 0};
  NameAnswer never;
  never.never = true;
  NameAnswer late = NameAnswer::Address("127.0.0.1");
  late.delayMs = 3000;
  NameAnswer slowButInTime = NameAnswer::Address("127.0.0.1");
  slowButInTime.delayMs = 300;
  return {
      {"site.test", NameAnswer::Address("127.0.0.1")},
      {"both.test", both},
      {"nx.test", NameAnswer::Code("NXDOMAIN")},
      {"servfail.test", NameAnswer::Code("SERVFAIL")},
      {"refused.test", NameAnswer::Code("REFUSED")},
      {"noaddress.test", NameAnswer{}},
      {"never.test", never},
      {"late.test", late},
      {"slow.test", slowButInTime},
      {"metadata.test", NameAnswer{{"169.254.169.254"}, {"fe80::1", "::ffff:169.254.1.1"}, "", false, 0}},
      {"mixed.test", NameAnswer{{"169.254.169.254", "127.0.0.1"}, {}, "", false, 0}},
      {"zero.test", NameAnswer::Address("0.0.0.0")},
      {"loopback6.test", NameAnswer{{}, {"::1"}, "", false, 0}},
      {"remote.test", NameAnswer::Address(kRemoteAddress)},
      {"elsewhere.test", NameAnswer::Address("192.0.2.99")},
  };
}

// Each test probes with parts of its own: its resolver's settings, hosts
// file and clock, and a name server on an address no other test holds, so
// the tests run beside each other and beside every other binary.
class NamesTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(site_.Started());
    server_ = NameServer::OnFreeAddress(zone());
    if (!server_->Started()) GTEST_SKIP() << "port 53 of " << server_->Address() << " cannot be bound (needs root)";
    useNameServer(server_->Address());
    budget_.Refresh();
  }

  // Replaces the settings file, so the resolver tells the new one from the
  // old however soon after it was written.
  void useNameServer(const std::string& address) const {
    testsupport::WriteFile(resolvConf_ + ".new", "nameserver " + address + "\n");
    std::filesystem::rename(resolvConf_ + ".new", resolvConf_);
  }

  // The probe of `url`; a fault of this host fails the test.
  probe::Probe probe(const std::string& url, std::chrono::nanoseconds timeout) const {
    auto probe = prober_.Check(url, timeout);
    EXPECT_TRUE(probe) << url << ": " << (probe ? "" : probe.error().Message());
    return probe ? *probe : probe::Probe{};
  }

  // "http://<name>:<site port><path>"
  std::string url(const std::string& name, const std::string& path = "/status/200") const {
    return "http://" + name + ":" + std::to_string(site_.Port()) + path;
  }

  SiteServer site_;
  std::unique_ptr<NameServer> server_;
  testsupport::TempDir dir_;
  const std::string resolvConf_ = dir_.File("resolv.conf");
  const std::string hostsPath_ = dir_.File("hosts");
  // The resolver's: it looks at its settings again once a second of it.
  testsupport::ManualClock clock_{std::chrono::system_clock::now()};
  probe::Transport transport_{resolvConf_, clock_};
  probe::HostsFile hosts_{hostsPath_};
  probe::ProbeBudget budget_;
  testsupport::KeptReports reporter_;
  const probe::Prober prober_{{transport_, hosts_, util::SystemClock(), budget_, reporter_, std::nullopt}};
};

TEST_F(NamesTest, LookUpOutcomesFollowTheTableOfCases) {
  using common::Cause;
  struct Case {
    std::string name;
    std::chrono::nanoseconds timeout;
    std::int64_t code;
    std::string status;
    Cause cause;
  };
  for (const Case& c : std::vector<Case>{
           {"site.test", 5s, 200, "200 OK", Cause::None},
           {"SITE.test.", 5s, 200, "200 OK", Cause::None},
           // ::1 first: nothing listens there, so the IPv4 address is tried next.
           {"both.test", 5s, 200, "200 OK", Cause::None},
           {"slow.test", 5s, 200, "200 OK", Cause::None},
           {"nx.test", 5s, 523, kUnreachable, Cause::NoSuchHost},
           {"servfail.test", 5s, 523, kUnreachable, Cause::NameServerFailure},
           {"refused.test", 5s, 523, kUnreachable, Cause::NameServerFailure},
           {"noaddress.test", 5s, 523, kUnreachable, Cause::NoSuchHost},
           {"metadata.test", 5s, 523, kUnreachable, Cause::LinkLocalRefused},
           {"never.test", 700ms, 408, kTimedOut, Cause::DnsTimeout},
           {"late.test", 700ms, 408, kTimedOut, Cause::DnsTimeout},
       }) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    const probe::Probe p = probe(url(c.name), c.timeout);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(p.result.StatusCode, c.code);
    EXPECT_EQ(p.result.Status, c.status);
    EXPECT_EQ(common::CauseKey(p.detail.cause), common::CauseKey(c.cause));
    EXPECT_EQ(p.result.Duration > 0, c.code == 200);
    // The probe's own time-out bounds the look-up.
    EXPECT_LT(took, c.timeout + 500ms);
    if (c.name == "slow.test") {
      EXPECT_GE(p.detail.phases.dns, 300ms);
      EXPECT_GE(p.result.Duration, std::chrono::nanoseconds(p.detail.phases.dns).count());
    }
  }
}

TEST_F(NamesTest, RedirectTargetsAreResolvedHopByHop) {
  const probe::Probe toName = probe(url("site.test", "/location?to=" + url("slow.test")), 5s);
  EXPECT_EQ(toName.result.StatusCode, 200);
  EXPECT_GE(toName.detail.phases.dns, 300ms);
  const probe::Probe toNothing = probe(url("site.test", "/location?to=" + url("nx.test")), 5s);
  EXPECT_EQ(toNothing.result.StatusCode, 523);
}

TEST_F(NamesTest, HostsFileAndLocalhostAnswerWithoutAskingTheNameServer) {
  testsupport::WriteFile(hostsPath_,
                         "# a comment line\n"
                         "127.0.0.1\tlisted.test  alias.test # trailing comment\n"
                         "169.254.169.254 cloud.test\n");
  for (const std::string name : {"listed.test", "ALIAS.test", "localhost", "demo.localhost", "a.b.localhost."}) {
    const probe::Probe p = probe(url(name), 5s);
    EXPECT_EQ(p.result.StatusCode, 200) << name;
    EXPECT_EQ(p.detail.phases.dns, 0ns) << name;
  }
  EXPECT_EQ(probe(url("cloud.test"), 5s).result.StatusCode, 523);
  EXPECT_TRUE(server_->Queries().empty());
  // Names the file does not list still go to the name server.
  EXPECT_EQ(probe(url("site.test"), 5s).result.StatusCode, 200);
  EXPECT_FALSE(server_->Queries().empty());
}

TEST_F(NamesTest, SlowNameHoldsNoOtherProbe) {
  auto slow = std::async(std::launch::async, [&] { return probe(url("never.test"), 3s); });
  auto later = std::async(std::launch::async, [&] { return probe(url("late.test"), 2s); });
  // Both look-ups are out before the healthy probes start.
  ASSERT_TRUE(testsupport::Eventually([&] {
    const auto asked = server_->Queries();
    return std::count(asked.begin(), asked.end(), "never.test") > 0 &&
           std::count(asked.begin(), asked.end(), "late.test") > 0;
  }));
  std::vector<std::future<probe::Probe>> healthy;
  for (int i = 0; i < 8; ++i) {
    healthy.push_back(std::async(std::launch::async,
                                 [&, i] { return probe(url("site.test", "/hold/100?i=" + std::to_string(i)), 3s); }));
  }
  for (auto& h : healthy) {
    const probe::Probe p = h.get();
    EXPECT_EQ(p.result.StatusCode, 200);
    EXPECT_LT(p.result.Duration, std::chrono::nanoseconds(1s).count());
  }
  EXPECT_EQ(slow.get().result.StatusCode, 408);
  EXPECT_EQ(later.get().result.StatusCode, 408);
}

TEST_F(NamesTest, UnreachableNameServerIsAFaultOfTheHostAndNewSettingsAreRead) {
  // Nothing listens there: the host's resolver is broken, not the site.
  useNameServer("127.0.53.99");
  auto fault = prober_.Check(url("site.test"), 5s);
  ASSERT_FALSE(fault);
  EXPECT_NE(fault.error().Message().find("no name server could be reached"), std::string::npos)
      << fault.error().Message();

  // Settings are looked at once a second: not before it has passed.
  useNameServer(server_->Address());
  clock_.Advance(900ms);
  EXPECT_FALSE(prober_.Check(url("site.test"), 5s));
  clock_.Advance(100ms);
  EXPECT_EQ(probe(url("site.test"), 5s).result.StatusCode, 200);
}

// Adds an IPv4 `address` to the loopback interface (as alias `label`) while
// it lives, which only a private network namespace allows the test to do (one
// with no interface but "lo"), so the host's own network is never changed.
class LoopbackAlias {
 public:
  LoopbackAlias(const std::string& address, const std::string& label) : label_("lo:" + label) {
    if (!onlyLoopback()) {
      why_ = "not in a private network namespace";
      return;
    }
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req = request();
    auto* addr = reinterpret_cast<sockaddr_in*>(&req.ifr_addr);
    addr->sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &addr->sin_addr);
    if (::ioctl(fd_, SIOCSIFADDR, &req) != 0) {
      why_ = "cannot add " + address + " to lo: " + std::strerror(errno);
      return;
    }
    added_ = true;
  }
  ~LoopbackAlias() {
    if (added_) {
      ifreq req = request();
      ::ioctl(fd_, SIOCGIFFLAGS, &req);
      req.ifr_flags = static_cast<short>(req.ifr_flags & ~IFF_UP);
      ::ioctl(fd_, SIOCSIFFLAGS, &req);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool Added() const { return added_; }
  const std::string& Why() const { return why_; }

 private:
  static bool onlyLoopback() {
    struct if_nameindex* names = ::if_nameindex();
    bool only = names != nullptr;
    for (auto* n = names; n != nullptr && n->if_index != 0; ++n) only = only && std::string(n->if_name) == "lo";
    if (names != nullptr) ::if_freenameindex(names);
    return only;
  }
  ifreq request() const {
    ifreq req{};
    std::strncpy(req.ifr_name, label_.c_str(), IFNAMSIZ - 1);
    return req;
  }

  std::string label_;
  int fd_ = -1;
  bool added_ = false;
  std::string why_;
};

// A listener on 169.254.169.254 that counts the connections made to it.
class Listener {
 public:
  explicit Listener(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "169.254.169.254", &addr.sin_addr);
    listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool Listening() const { return listening_; }
  // Connections the kernel accepted on its behalf so far.
  int Connections() {
    int n = 0;
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  int fd_ = -1;
  bool listening_ = false;
};

TEST_F(NamesTest, LinkLocalTargetsAreNeverConnectedTo) {
  LoopbackAlias linkLocal("169.254.169.254", "rvx");
  if (!linkLocal.Added()) GTEST_SKIP() << linkLocal.Why();
  Listener metadata(site_.Port());
  ASSERT_TRUE(metadata.Listening());
  const std::string port = std::to_string(site_.Port());
  for (const std::string& target :
       {"http://169.254.169.254:" + port + "/", "http://[::ffff:169.254.169.254]:" + port + "/", url("metadata.test"),
        url("site.test", "/location?to=http://169.254.169.254:" + port + "/"),
        url("site.test", "/location?to=" + url("metadata.test"))}) {
    EXPECT_EQ(probe(target, 5s).result.StatusCode, 523) << target;
  }
  // A name with a link-local and a loopback address reaches the loopback one alone.
  EXPECT_EQ(probe(url("mixed.test"), 5s).result.StatusCode, 200);
  EXPECT_EQ(metadata.Connections(), 0);
}

TEST_F(NamesTest, RedirectsToThisHostOrToOtherHostsOddPortsAreRefused) {
  using common::Cause;
  LoopbackAlias alias(kRemoteAddress, "rvxr");
  if (!alias.Added()) GTEST_SKIP() << alias.Why();
  SiteServer remote(SiteServer::Scheme::Http, kRemoteAddress);
  ASSERT_TRUE(remote.Started());
  const std::string port = std::to_string(remote.Port());
  struct Case {
    std::string target;
    Cause cause;
  };
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:6379/anything?x=y", Cause::RedirectRefused},
           {"http://127.0.0.1/", Cause::RedirectRefused},
           {"http://127.9.9.9/", Cause::RedirectRefused},
           {"http://localhost/", Cause::RedirectRefused},
           {"http://LOCALHOST./", Cause::RedirectRefused},
           {"http://127.1/", Cause::RedirectRefused},
           {"http://2130706433/", Cause::RedirectRefused},
           {"http://0x7f000001/", Cause::RedirectRefused},
           {"http://0.0.0.0/", Cause::RedirectRefused},
           {"http://0/", Cause::RedirectRefused},
           {"http://[::]/", Cause::RedirectRefused},
           {"http://[::1]/", Cause::RedirectRefused},
           {"http://[::ffff:127.0.0.1]/", Cause::RedirectRefused},
           {"http://[::ffff:0.0.0.0]/", Cause::RedirectRefused},
           {"http://[::127.0.0.1]/", Cause::RedirectRefused},
           {"HTTP://127.0.0.1/", Cause::RedirectRefused},
           {"https://127.0.0.1/", Cause::RedirectRefused},
           {"http://zero.test/", Cause::RedirectRefused},
           {"http://loopback6.test/", Cause::RedirectRefused},
           {"http://elsewhere.test:6379/", Cause::RedirectRefused},
           {"http://192.0.2.99:8080/", Cause::RedirectRefused},
           // Allowed: another host's web ports (nothing listens there), the listed
           // host's own ports, and another name for its address.
           {"http://elsewhere.test/", Cause::Refused},
           {"https://192.0.2.99/", Cause::Refused},
           {"http://" + kRemoteAddress + ":" + port + "/status/200", Cause::None},
           {"http://remote.test:" + port + "/status/200", Cause::None},
       }) {
    const probe::Probe p = probe(remote.Url("/location?to=" + c.target), 5s);
    EXPECT_EQ(common::CauseKey(p.detail.cause), common::CauseKey(c.cause)) << c.target;
    EXPECT_EQ(p.result.StatusCode, c.cause == Cause::None ? 200 : 523) << c.target;
  }
  // A site listed on loopback may redirect there, but only to the ports of
  // the host it names (localhost has ::1 too, which site.test has not).
  const std::string sitePort = std::to_string(site_.Port());
  for (const Case& c : std::vector<Case>{
           {site_.Url("/location?to=" + site_.Url("/status/200")), Cause::None},
           {url("site.test", "/location?to=http://127.0.0.1:" + sitePort + "/status/200"), Cause::None},
           {url("site.test", "/location?to=http://localhost:" + sitePort + "/status/200"), Cause::RedirectRefused},
       }) {
    EXPECT_EQ(common::CauseKey(probe(c.target, 5s).detail.cause), common::CauseKey(c.cause)) << c.target;
  }
}

}  // namespace
