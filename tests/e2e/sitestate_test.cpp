// The built daemon probing loopback sites that go down and come back, its
// wall clock sped up so that a run starts every two seconds, and each site's
// state read back as the administrator reads it: through `rvx sites --json`.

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
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Eventually;

// `hour`:`minute`:`second` local time on 2030-01-`day`.
std::time_t localTime(int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = 2030 - 1900;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// The instant of an RFC 3339 text with its offset ("2030-01-15T10:00:08+01:00").
std::int64_t epochOf(const std::string& text) {
  std::tm tm{};
  char sign = '+';
  int offsetHours = 0;
  int offsetMinutes = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &sign, &offsetHours, &offsetMinutes) != 9) {
    return -1;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const std::int64_t offset = (offsetHours * 60 + offsetMinutes) * 60;
  return static_cast<std::int64_t>(::timegm(&tm)) - (sign == '-' ? -offset : offset);
}

// The sites of `rvx sites --json` by URL, and the URLs in its order.
struct Sites {
  std::vector<std::string> order;
  std::map<std::string, nlohmann::json> byUrl;
};

Sites rvxSites(const std::string& day, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"rvx", "sites", "--day", day, "--json"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const auto run = testsupport::RunProgram(RVX_CLI_BINARY, argv);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  Sites sites;
  const auto json = nlohmann::json::parse(run.out, nullptr, false);
  EXPECT_TRUE(json.is_array()) << run.out;
  if (!json.is_array()) return sites;
  for (const auto& site : json) {
    sites.order.push_back(site.at("url"));
    sites.byUrl[site.at("url")] = site;
  }
  return sites;
}

class SiteStateE2E : public testing::Test {
 protected:
  void SetUp() override {
    library_ = e2e::FakeTimeLibrary();
    if (library_.empty()) GTEST_SKIP() << "libfaketime is not installed";
    testsupport::ResetRoot();
    ASSERT_TRUE(site_.Started());
    testsupport::InstallDomainsScript(list_, dir_.File("script-runs"), dir_.File("fail"));
    testsupport::WriteFile(vars::ConfigPath, R"({"ping_interval":1,"ping_connections":4,"ping_timeout":5})");
  }

  // Quoted: the list is CSV, and the sequences hold commas.
  void writeList(const std::vector<std::string>& urls) {
    std::string text;
    for (const auto& url : urls) text += "\"" + url + "\"\n";
    testsupport::WriteFile(list_, text);
  }

  // The daemon with its wall clock at `fakeNow`, thirty of its seconds
  // passing in each real one: the minute between runs lasts two seconds.
  // Its waits keep the real monotonic clock.
  std::unique_ptr<e2e::ScannerProcess> start(std::time_t fakeNow) {
    std::string asanOptions = "verify_asan_link_order=0";
    if (const char* inherited = std::getenv("ASAN_OPTIONS"); inherited != nullptr && *inherited != '\0') {
      asanOptions = std::string(inherited) + ":" + asanOptions;
    }
    return std::make_unique<e2e::ScannerProcess>(std::vector<std::string>{
        "LD_PRELOAD=" + library_, fmt::format("FAKETIME={:+} x30", fakeNow - std::time(nullptr)),
        "FAKETIME_DONT_FAKE_MONOTONIC=1", "ASAN_OPTIONS=" + asanOptions});
  }

  static void stop(e2e::ScannerProcess& scanner) {
    scanner.Signal(SIGTERM);
    const auto status = scanner.Wait(30s);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << e2e::DescribeStatus(status);
  }

  std::string library_;
  testsupport::SiteServer site_;
  testsupport::TempDir dir_;
  const std::string list_ = dir_.File("list.csv");
};

TEST_F(SiteStateE2E, SitesThatGoDownAndComeBackAreReadBackWithTheirStateAndSince) {
  // Each site's answers run after run; the last one repeats.
  const std::string steady = site_.Url("/status/200");
  const std::string blip = site_.Url("/sequence/200,503,200");          // one failed probe: never down
  const std::string recovers = site_.Url("/sequence/200,503,503,200");  // down at the 3rd run, up at the 4th
  const std::string down = site_.Url("/sequence/200,503");              // down from the 3rd run on
  writeList({steady, blip, recovers, down});

  // No midnight within the test's fake hours.
  const auto scanner = start(localTime(15, 10, 0, 0));
  ASSERT_TRUE(scanner->Started());
  const std::string store = vars::DataDir + "rvx-db-2030-01-15.sqlite";
  // Four runs or more, each site's answers settled on their last code.
  ASSERT_TRUE(Eventually(
      [&] {
        const auto rows = e2e::ReadStore(store);
        return rows.size() == 4 &&
               std::all_of(rows.begin(), rows.end(), [](const e2e::StoreRow& r) { return r.Outcomes() >= 5; });
      },
      60s))
      << scanner->Stdout() << scanner->Stderr();
  stop(*scanner);
  EXPECT_EQ(scanner->Stdout(), "");

  const Sites sites = rvxSites("2030-01-15");
  ASSERT_EQ(sites.order.size(), 4u);
  EXPECT_EQ(sites.order[0], down) << "the site down now comes first";
  const auto& s = sites.byUrl;
  for (const auto& url : {steady, blip, recovers}) EXPECT_EQ(s.at(url).at("state"), "up") << url;
  EXPECT_EQ(s.at(down).at("state"), "down");

  // RFC 3339 with the same offset all day: the texts sort as the instants.
  const auto since = [&](const std::string& url) { return s.at(url).at("since").get<std::string>(); };
  ASSERT_EQ(since(down).size(), 25u) << since(down);
  EXPECT_TRUE(since(down).starts_with("2030-01-15T10:")) << since(down);
  // Down since its first failed probe (the 2nd run), after its last success (the 1st).
  EXPECT_LT(s.at(down).at("last_success").get<std::string>(), since(down));
  EXPECT_GE(s.at(down).at("consecutive").get<int>(), 3);
  // The single failure left the site up since the first run, before anyone
  // failed; had it counted, the site would be up again only since its 3rd.
  EXPECT_LT(since(steady), since(down));
  EXPECT_LT(since(blip), since(down));
  // Back up since its 4th run, after it went down.
  EXPECT_GT(since(recovers), since(down));
  EXPECT_EQ(s.at(recovers).at("consecutive").get<int>() + 3,
            s.at(recovers).at("count_successful").get<int>() + s.at(recovers).at("count_failed").get<int>());

  const Sites onlyDown = rvxSites("2030-01-15", {"--down"});
  EXPECT_EQ(onlyDown.order, std::vector<std::string>{down});
}

TEST_F(SiteStateE2E, ASiteFailingAtMidnightIsDownInTheNewDaysStoreSinceTheEveningBefore) {
  const std::string steady = site_.Url("/status/200");
  const std::string failing = site_.Url("/sequence/200,503");  // fails from the 2nd run on
  writeList({steady, failing});

  // Runs at about 23:58 and 23:59; the midnight restart's first run is the
  // new day's, and the site's second failure in a row.
  const auto scanner = start(localTime(14, 23, 58, 0));
  ASSERT_TRUE(scanner->Started());
  const std::string newStore = vars::DataDir + "rvx-db-2030-01-15.sqlite";
  ASSERT_TRUE(Eventually(
      [&] {
        const auto rows = e2e::ReadStore(newStore);
        return rows.size() == 2 && rows[1].failed >= 1;
      },
      60s))
      << scanner->Stdout() << scanner->Stderr();
  stop(*scanner);

  // The day before: one failure after a success, still up.
  const auto before = rvxSites("2030-01-14").byUrl;
  ASSERT_EQ(before.at(failing).at("count_failed"), 1) << "the first failure came after midnight";
  EXPECT_EQ(before.at(failing).at("state"), "up");
  const std::int64_t firstFailure = before.at(failing).at("last_failure").at("at");

  const auto after = rvxSites("2030-01-15").byUrl;
  EXPECT_EQ(after.at(failing).at("state"), "down");
  EXPECT_EQ(epochOf(after.at(failing).at("since")), firstFailure) << after.at(failing).at("since");
  EXPECT_EQ(after.at(failing).at("last_success"), before.at(failing).at("since"));
  EXPECT_EQ(after.at(steady).at("state"), "up");
  EXPECT_EQ(after.at(steady).at("since"), before.at(steady).at("since"));
}

}  // namespace
