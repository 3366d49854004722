// The built daemon's alerts: loopback sites that go down and come back, a
// loopback mail server and webhook receiver, the daemon restarted between
// runs. The daemon's wall clock runs 60 times as fast (libfaketime), so its
// one-minute probe interval passes in a second.

#include "common/helpers.hpp"
#include "e2e/daystore.hpp"
#include "e2e/scannerprocess.hpp"
#include "support/dnsd.hpp"
#include "support/domainsscript.hpp"
#include "support/eventually.hpp"
#include "support/httpd.hpp"
#include "support/smtp_receiver.hpp"
#include "support/stats_receiver.hpp"
#include "support/tempdir.hpp"
#include "vars/vars.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::ReadStore;
using e2e::ScannerProcess;
using testsupport::Eventually;

// The seconds from now to today's local noon: the daemon's day then has
// twelve hours to go, far more than the test's sped-up clock passes.
std::int64_t secondsToNoon() {
  const std::time_t now = std::time(nullptr);
  std::tm fields{};
  localtime_r(&now, &fields);
  fields.tm_hour = 12;
  fields.tm_min = fields.tm_sec = 0;
  fields.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&fields) - now);
}

std::string hostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

bool exitedZero(const std::optional<int>& status) { return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0; }

class AlertsE2E : public testing::Test {
 protected:
  void SetUp() override {
    library_ = e2e::FakeTimeLibrary();
    if (library_.empty()) GTEST_SKIP() << "libfaketime is not installed";
    testsupport::ResetRoot();
    testsupport::InstallDomainsScript(list_, runLog_, failFlag_);
    testsupport::WriteFile(vars::ConfigPath, R"({"ping_interval":1,"ping_connections":4,"ping_timeout":2})");
    ASSERT_TRUE(site_.Started());
  }

  std::unique_ptr<ScannerProcess> start() {
    std::string asanOptions = "verify_asan_link_order=0";
    if (const char* inherited = std::getenv("ASAN_OPTIONS"); inherited != nullptr && *inherited != '\0') {
      asanOptions = std::string(inherited) + ":" + asanOptions;
    }
    return std::make_unique<ScannerProcess>(
        std::vector<std::string>{"LD_PRELOAD=" + library_, fmt::format("FAKETIME={:+} x60", offset_),
                                 "FAKETIME_DONT_FAKE_MONOTONIC=1", "ASAN_OPTIONS=" + asanOptions});
  }

  static void stop(ScannerProcess& scanner) {
    scanner.Signal(SIGTERM);
    const auto status = scanner.Wait(30s);
    EXPECT_TRUE(exitedZero(status)) << e2e::DescribeStatus(status);
  }

  // The outcomes of `url` in the day's store.
  e2e::StoreRow row(const std::string& url) const {
    for (const auto& r : ReadStore(store_)) {
      if (r.url == url) return r;
    }
    return {};
  }

  std::string library_;
  const std::int64_t offset_ = secondsToNoon();
  const std::string store_ = common::GetDBPath(false, std::chrono::system_clock::now() + std::chrono::seconds(offset_));
  testsupport::SiteServer site_;
  testsupport::TempDir dir_;
  const std::string list_ = dir_.File("list.csv");
  const std::string runLog_ = dir_.File("script-runs");
  const std::string failFlag_ = dir_.File("fail");
};

// Sites B and C fail three runs in a row from the third, then answer again;
// A fails once; D never does. down_after 2, up_after 1.
TEST_F(AlertsE2E, DownAfterTheConfirmingFailureUpOnRecoveryAsDigestsOnceAcrossARestart) {
  testsupport::SmtpReceiver smtp;
  testsupport::StatsReceiver hook("503-once", 0);
  ASSERT_TRUE(smtp.Started() && hook.Started());
  testsupport::WriteFile(vars::AlertsPath, fmt::format(R"({{"down_after":2,"up_after":1,"mail_to":["ops@example.org"],)"
                                                       R"("smtp":"{}","webhook":"{}"}})",
                                                       smtp.Url(), hook.Url()));
  const std::string a = site_.Url("/sequence/200-200-503-200?a");
  const std::string b = site_.Url("/sequence/200-200-503-503-503-200?b");
  const std::string c = site_.Url("/sequence/200-200-503-503-503-200?c");
  const std::string d = site_.Url("/status/200?d");
  testsupport::WriteFile(list_, a + "\n" + b + "\n" + c + "\n" + d + "\n");

  auto scanner = start();
  ASSERT_TRUE(scanner->Started());
  // One failure of each: nothing is said yet.
  ASSERT_TRUE(Eventually([&] { return row(b).Outcomes() == 3 && row(c).Outcomes() == 3; }))
      << scanner->Stdout() << scanner->Stderr();
  EXPECT_EQ(row(b).failed, 1);
  EXPECT_TRUE(smtp.Messages().empty());
  EXPECT_TRUE(hook.Requests().empty());

  // The second failure makes both down: one mail for the two.
  ASSERT_TRUE(Eventually([&] { return smtp.Messages().size() == 1; })) << scanner->Stdout();
  EXPECT_GE(row(b).failed, 2);
  const std::string host = hostName();
  // B and C fail in the same run, probed by workers in parallel: either may come first.
  const auto either = [&](const std::string& subject, const std::string& event) {
    return subject == fmt::format("rvx {}: 2 alerts: {} {}, {} {}", host, event, b, event, c) ||
           subject == fmt::format("rvx {}: 2 alerts: {} {}, {} {}", host, event, c, event, b);
  };
  EXPECT_TRUE(either(smtp.Messages()[0].Header("Subject"), "down")) << smtp.Messages()[0].Header("Subject");
  EXPECT_NE(smtp.Messages()[0].Data.find("code:  503"), std::string::npos) << smtp.Messages()[0].Data;

  // The webhook refused the first POST, the two "down" alerts; they came
  // again, alone or (on a slow machine, as the retry waits) in one digest
  // with the "up" alerts that followed.
  ASSERT_TRUE(Eventually([&] { return !hook.Requests().empty(); })) << scanner->Stdout();
  const auto refused = nlohmann::json::parse(hook.Requests()[0].Body);
  EXPECT_EQ(refused["event"], "down");
  EXPECT_EQ(refused["code"], 503);
  EXPECT_EQ(refused["host"], host);
  EXPECT_EQ(refused["count"], 2);
  const auto delivered = [&] {
    std::multiset<std::string> said;
    const auto requests = hook.Requests();
    for (std::size_t i = 1; i < requests.size(); ++i) {
      const auto body = nlohmann::json::parse(requests[i].Body);
      for (const auto& alert : body["alerts"]) {
        said.insert(alert["event"].get<std::string>() + " " + alert["url"].get<std::string>());
      }
    }
    return said;
  };
  const std::multiset<std::string> all = {"down " + b, "down " + c, "up " + b, "up " + c};

  // The first success brings both back up.
  ASSERT_TRUE(Eventually([&] { return smtp.Messages().size() == 2 && delivered() == all; })) << scanner->Stdout();
  EXPECT_TRUE(either(smtp.Messages()[1].Header("Subject"), "up")) << smtp.Messages()[1].Header("Subject");
  const std::size_t posts = hook.Requests().size();
  stop(*scanner);

  // A restarted daemon carries on from the states it left: nothing is said again.
  const auto before = row(d).Outcomes();
  scanner = start();
  ASSERT_TRUE(Eventually([&] { return row(d).Outcomes() >= before + 2; })) << scanner->Stdout();
  stop(*scanner);
  EXPECT_EQ(smtp.Messages().size(), 2U);
  EXPECT_EQ(hook.Requests().size(), posts);
  EXPECT_EQ(delivered(), all);
  for (const auto& m : smtp.Messages()) EXPECT_EQ(m.Data.find(a), std::string::npos) << "A failed only once";
  EXPECT_EQ(scanner->Stdout().find("ERROR: alert"), std::string::npos) << scanner->Stdout();
}

// The name server goes silent for every name: the probes are a fault of the
// host, undone, and one "host" alert says so; no site is alerted as down.
TEST_F(AlertsE2E, SilentNameServerIsOneHostAlertAndNoSiteAlert) {
  testsupport::StatsReceiver hook("200", 0);
  ASSERT_TRUE(hook.Started());
  const auto answer = testsupport::NameAnswer::Address("127.0.0.1");
  testsupport::NameServer names("127.0.53.7", {{"a.test", answer}, {"b.test", answer}});
  if (!names.Started()) GTEST_SKIP() << "port 53 of 127.0.53.7 cannot be bound (needs root)";
  testsupport::NameAnswer never;
  never.never = true;
  testsupport::NameServer silent("127.0.53.8", {{"a.test", never}, {"b.test", never}});
  ASSERT_TRUE(silent.Started());
  names.UseForProbes();
  testsupport::WriteFile(vars::AlertsPath, fmt::format(R"({{"down_after":2,"webhook":"{}"}})", hook.Url()));
  const std::string port = std::to_string(site_.Port());
  const std::string a = "http://a.test:" + port + "/status/200";
  const std::string b = "http://b.test:" + port + "/status/200";
  testsupport::WriteFile(list_, a + "\n" + b + "\n");

  auto scanner = start();
  ASSERT_TRUE(scanner->Started());
  ASSERT_TRUE(Eventually([&] { return row(a).successful >= 1 && row(b).successful >= 1; })) << scanner->Stdout();
  silent.UseForProbes();
  // Three runs against the silent server: past down_after, had they counted.
  ASSERT_TRUE(Eventually([&] { return row(a).undone >= 3 && row(b).undone >= 3; }, 60s)) << scanner->Stdout();
  ASSERT_TRUE(Eventually([&] { return !hook.Requests().empty(); })) << scanner->Stdout();
  stop(*scanner);
  EXPECT_EQ(row(a).failed, 0);
  EXPECT_EQ(row(b).failed, 0);
  const auto requests = hook.Requests();
  ASSERT_EQ(requests.size(), 1U);
  const auto body = nlohmann::json::parse(requests[0].Body);
  EXPECT_EQ(body["event"], "host");
  EXPECT_EQ(body["count"], 1);
  EXPECT_NE(body["cause"].get<std::string>().find("no name server answered"), std::string::npos) << body.dump();
  EXPECT_NE(scanner->Stdout().find("no name server answered any look-up of this run"), std::string::npos)
      << scanner->Stdout();
}

}  // namespace
