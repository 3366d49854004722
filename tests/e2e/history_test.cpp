// Several days' stores made by the real daemon, its clock moved back by
// libfaketime, read back across the days by the real `rvx`.

#include "common/helpers.hpp"
#include "e2e/daystore.hpp"
#include "e2e/scannerprocess.hpp"
#include "support/domainsscript.hpp"
#include "support/eventually.hpp"
#include "support/httpd.hpp"
#include "support/program.hpp"
#include "support/tempdir.hpp"
#include "vars/vars.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using namespace std::chrono_literals;

// Runs the built CLI with argv[0] set to "rvx" and `args` after it.
testsupport::ProgramRun rvx(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"rvx"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::RunProgram(RVX_CLI_BINARY, argv);
}

class HistoryTest : public testing::Test {
 protected:
  // Each test starts from a reset root, a URL-list script that serves list_, and a config with
  // short ping settings.
  void SetUp() override {
    testsupport::ResetRoot();
    testsupport::InstallDomainsScript(list_, dir_.File("runs"), dir_.File("fail"));
    testsupport::WriteFile(vars::ConfigPath, R"({"ping_interval":1,"ping_connections":2,"ping_timeout":2})");
  }
  void TearDown() override { testsupport::ResetRoot(); }

  // One run of the daemon with its clock `daysBack` days behind, until
  // every URL of the list has its outcome in that day's store.
  void runDay(int daysBack, std::size_t urls) {
    const std::string library = e2e::FakeTimeLibrary();
    std::vector<std::string> env;
    // Day 0 runs on the real clock, with nothing preloaded.
    if (daysBack > 0) {
      std::string asan = "verify_asan_link_order=0";
      // Preloading libfaketime puts it ahead of the ASan runtime, which ASan's link-order check
      // would reject; inherited options are kept in front.
      if (const char* inherited = std::getenv("ASAN_OPTIONS"); inherited != nullptr && *inherited != '\0') {
        asan = std::string(inherited) + ":" + asan;
      }
      // For daysBack 2 the offset is -172800 seconds. The monotonic clock stays real, so the
      // daemon's waits and timeouts run at real speed.
      env = {"LD_PRELOAD=" + library, fmt::format("FAKETIME=-{}", daysBack * 86400), "FAKETIME_DONT_FAKE_MONOTONIC=1",
             "ASAN_OPTIONS=" + asan};
    }
    // The path of the store for the day the shifted daemon believes it is.
    const std::string store = common::GetDBPath(false, std::chrono::system_clock::now() - daysBack * 24h);
    e2e::ScannerProcess scanner(env);
    ASSERT_TRUE(scanner.Started());
    // Done once each listed URL has one outcome, whether successful, failed or undone, in that
    // day's store.
    EXPECT_TRUE(testsupport::Eventually([&] {
      return e2e::TotalOutcomes(e2e::ReadStore(store)) == static_cast<std::int64_t>(urls);
    })) << scanner.Stdout()
        << scanner.Stderr();
    // Stopped and waited for before the next day's run begins.
    scanner.Signal(SIGTERM);
    scanner.Wait(30s);
  }

  testsupport::TempDir dir_;
  const std::string list_ = dir_.File("list.csv");
};

TEST_F(HistoryTest, DaysOfTheRealDaemonReadBackPerDayAndSinceYesterday) {
  if (e2e::FakeTimeLibrary().empty()) GTEST_SKIP() << "libfaketime is not installed";
  testsupport::SiteServer steady;
  // Held by pointer so its server can be destroyed partway through the test.
  auto shop = std::make_unique<testsupport::SiteServer>();
  ASSERT_TRUE(steady.Started() && shop->Started());
  const std::string ok = steady.Url("/status/200");
  const std::string url = shop->Url("/status/200");
  testsupport::WriteFile(list_, ok + "\n" + url + "\n");

  // Two good days, then the shop's server is gone.
  runDay(2, 2);
  runDay(1, 2);
  shop.reset();
  runDay(0, 2);

  // Four days reach back one day past the oldest store.
  const auto table = rvx({"history", url, "--days", "4"});
  ASSERT_EQ(table.exitStatus, 0) << table.err;
  // Splits the output on newlines; a final line without a newline is dropped.
  const auto lines = [&] {
    std::vector<std::string> out;
    std::string line;
    for (const char c : table.out) {
      if (c != '\n') {
        line += c;
        continue;
      }
      out.push_back(line);
      line.clear();
    }
    return out;
  }();
  // After two leading lines, lines[2] is today's failure, lines[3] yesterday's success, lines[5]
  // the day with no store.
  ASSERT_EQ(lines.size(), 6u) << table.out;
  EXPECT_NE(lines[2].find("connection refused 1"), std::string::npos) << table.out;
  EXPECT_NE(lines[3].find("      1        0        0"), std::string::npos) << table.out;
  EXPECT_NE(lines[5].find("no store"), std::string::npos) << table.out;

  const auto json = rvx({"history", url, "--days", "3", "--json"});
  ASSERT_EQ(json.exitStatus, 0) << json.err;
  // Parsed without exceptions, so bad output fails the assertion below.
  const auto days = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(days.is_array() && days.size() == 3u) << json.out;
  EXPECT_EQ(days[0].at("failed"), 1);
  EXPECT_EQ(days[0].at("causes").at(0).at("cause"), "refused");
  // Today had no successful ping, so no latency percentile.
  EXPECT_TRUE(days[0].at("p95_us").is_null());
  EXPECT_EQ(days[1].at("failed"), 0);
  EXPECT_EQ(days[2].at("successful"), 1);
  EXPECT_GT(days[2].at("p95_us").get<double>(), 0);

  const auto worst = rvx({"sites", "--days", "3"});
  ASSERT_EQ(worst.exitStatus, 0) << worst.err;
  // The failing shop ranks ahead of the steady site.
  EXPECT_LT(worst.out.find(url), worst.out.find(ok)) << worst.out;
  EXPECT_NE(worst.out.find("3 days"), std::string::npos) << worst.out;

  const std::string page = dir_.File("report.html");
  const auto report = rvx({"report", "--html", page});
  ASSERT_EQ(report.exitStatus, 0) << report.err;
  const std::string html = testsupport::ReadFile(page);
  const auto since = html.find("id=\"since-yesterday\"");
  ASSERT_NE(since, std::string::npos);
  // From the section's opening to its closing tag; without a closing tag, to the end of the page.
  const std::string section = html.substr(since, html.find("</section>", since) - since);
  EXPECT_NE(section.find("Newly failing (1)"), std::string::npos) << section;
  EXPECT_NE(section.find("data-url=\"" + url + "\""), std::string::npos) << section;
  // Only the URL that failed today after succeeding yesterday is listed.
  EXPECT_EQ(section.find("data-url=\"" + ok + "\""), std::string::npos) << section;
}

}  // namespace
