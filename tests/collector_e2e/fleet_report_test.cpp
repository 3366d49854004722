// rvx_collector report over a fleet's month in the test's ClickHouse, and
// its HTML page as headless Chromium renders it.

#include "collector_e2e/fleet_fixture.hpp"
#include "support/eventually.hpp"
#include "support/program.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace collectortest {
namespace {

constexpr const char kChromium[] = "/usr/bin/chromium";

// Fills the test's uploads table directly with a fixed month, so the report subcommand can be
// checked against known answers.
class FleetReport : public Fleet {
 protected:
  // Three servers over three days up to 2024-03-10. On the day, a fails 10
  // times on the shop (500) and b 5 times on the shop (404) and twice on the
  // mail site (503); c sent last on 2024-03-08. b's day was sent twice: its
  // later row counts.
  void SetUp() override {
    Fleet::SetUp();
    // An ASSERT failure inside Fleet::SetUp returns only from that function, so this check stops
    // here.
    if (HasFatalFailure()) return;
    // Kept for ever: the month is long past.
    startCollector(R"("retention_days":100000)");
    // The collector creates the uploads table after it starts, so the insert waits until EXISTS
    // answers 1.
    ASSERT_TRUE(testsupport::Eventually([&] { return number("EXISTS TABLE " + table("uploads")) == 1; }));
    const std::string columns =
        " (server_id, day, received_at, received_us, source, count_all, count_successful, count_failed, "
        "count_undone, average_time, duration_urls, duration_times, error_urls, error_counts, error_codes) VALUES ";
    // version orders the rows' receipt: received_at and received_us both grow with it, so of b's
    // two rows for 2024-03-10, version 8 is the later. Successful probes are all minus failed, and
    // errors is the text of the three error arrays: URLs, counts and per-URL code lists.
    const auto row = [](const char* server, const char* day, int version, int all, int failed, const char* errors) {
      return std::string("('") + server + "','" + day + "'," + std::to_string(1710000000 + version) + "," +
             std::to_string(1710000000000000LL + version) + ",'10.0.0.1'," + std::to_string(all) + "," +
             std::to_string(all - failed) + "," + std::to_string(failed) + ",0,1500,[],[]," + errors + ")";
    };
    const std::string none = "[],[],[]";
    const std::string rows =
        row("a", "2024-03-08", 1, 100, 0, none.c_str()) + "," +
        row("b", "2024-03-08", 2, 100, 1, "['https://shop.test/'],[1],[[404]]") + "," +
        row("c", "2024-03-08", 3, 100, 0, none.c_str()) + "," + row("a", "2024-03-09", 4, 100, 0, none.c_str()) + "," +
        row("b", "2024-03-09", 5, 100, 0, none.c_str()) + "," +
        row("a", "2024-03-10", 6, 100, 10, "['https://shop.test/'],[10],[[500]]") + "," +
        row("b", "2024-03-10", 7, 100, 50, "['https://shop.test/'],[50],[[404]]") + "," +
        row("b", "2024-03-10", 8, 100, 7, "['https://shop.test/','https://mail.test/<x>'],[5,2],[[404],[503]]");
    ASSERT_EQ(query("INSERT INTO " + table("uploads") + columns + rows), "");
  }
};

TEST_F(FleetReport, AnswersTheFleetsQuestionsForTheDay) {
  const auto run = runCollector({"report", "--day", "2024-03-10", "--server", "a", "--json"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const auto report = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << run.out;
  // Only a and b sent on 2024-03-10. Taking b's later row, count_all is 100 + 100 = 200 and
  // count_failed is 10 + 7 = 17.
  EXPECT_EQ(
      report["totals"],
      nlohmann::json::parse(R"({"day":"2024-03-10","servers":2,"count_all":200,"count_failed":17,"count_undone":0})"));
  // The shop fails 10 times for a and 5 times in b's later row, giving 15 over two servers with
  // codes 404 and 500 in ascending order. b's earlier row, with 50 failures, is ignored.
  EXPECT_EQ(report["failing_sites"], nlohmann::json::parse(R"([
      {"url":"https://shop.test/","failures":15,"servers":2,"codes":[404,500]},
      {"url":"https://mail.test/<x>","failures":2,"servers":1,"codes":[503]}])"));
  ASSERT_EQ(report["failing_servers"].size(), 2u);
  EXPECT_EQ(report["failing_servers"][0]["server_id"], "a");
  EXPECT_EQ(report["failing_servers"][1]["server_id"], "b");
  EXPECT_EQ(report["failing_servers"][1]["count_failed"], 7) << "the day sent again counts, the first does not";
  // c's last upload is for 2024-03-08, so it is silent on the day.
  EXPECT_EQ(report["silent_servers"], nlohmann::json::parse(R"([{"server_id":"c","last_day":"2024-03-08"}])"));
  std::vector<std::pair<std::string, int>> trend;
  for (const auto& d : report["trend"]) trend.emplace_back(d["day"], d["servers"]);
  // Each day counts the distinct servers that sent: a, b and c on the 8th, then a and b.
  EXPECT_EQ(trend, (std::vector<std::pair<std::string, int>>{{"2024-03-08", 3}, {"2024-03-09", 2}, {"2024-03-10", 2}}));
  std::vector<std::string> history;
  // --server a asks for a's history, which has a row on each of the three days.
  for (const auto& d : report["server"]["history"]) history.push_back(d["day"]);
  EXPECT_EQ(history, (std::vector<std::string>{"2024-03-08", "2024-03-09", "2024-03-10"}));

  const auto text = runCollector({"report", "--day", "2024-03-10"});
  ASSERT_EQ(text.exitStatus, 0) << text.err;
  // 17 of 200 probes is 8.50 %.
  EXPECT_NE(text.out.find("2 servers sent, 200 probes, 17 failed (8.50 %)"), std::string::npos) << text.out;

  // A day written as 10.03.2024 makes the command exit with status 2.
  EXPECT_EQ(runCollector({"report", "--day", "10.03.2024"}).exitStatus, 2);
}

TEST_F(FleetReport, HeadlessChromiumRendersTheDaysPage) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is missing (scripts/install-deps.sh installs it)";
  const auto run = runCollector({"report", "--day", "2024-03-10", "--server", "b", "--html"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  testsupport::WriteFile(tmp_.File("fleet.html"), run.out);
  testsupport::TempDir profile;
  // A fresh profile directory isolates this run. --dump-dom prints the DOM once the page has
  // loaded, and stderr logging exposes the page's console messages to the check below.
  const auto shown = testsupport::RunProgram(
      kChromium,
      {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
       "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile.Path().string(),
       "--enable-logging=stderr", "--v=0", "--dump-dom", "file://" + tmp_.File("fleet.html")},
      std::chrono::seconds(90));
  ASSERT_EQ(shown.exitStatus, 0) << shown.err;
  EXPECT_EQ(shown.err.find("CONSOLE"), std::string::npos) << shown.err;
  const std::string& dom = shown.out;
  // Returns the markup from the element with that id to its first "</t" plus 200 more characters.
  // A missing id gives an empty string, so the find that follows fails.
  const auto part = [&](const std::string& id) {
    const auto at = dom.find("id=\"" + id + "\"");
    return at == std::string::npos ? std::string() : dom.substr(at, dom.find("</t", at) - at + 200);
  };
  // The sites table is taken as the text between its own id and the servers table's id.
  const std::string sites = dom.substr(dom.find("id=\"sites\""), dom.find("id=\"servers\"") - dom.find("id=\"sites\""));
  EXPECT_NE(sites.find("https://shop.test/"), std::string::npos) << sites;
  EXPECT_NE(sites.find("404,500"), std::string::npos) << sites;
  EXPECT_NE(sites.find("https://mail.test/&lt;x&gt;"), std::string::npos) << "outside text is escaped: " << sites;
  EXPECT_NE(part("silent").find("2024-03-08"), std::string::npos);
  EXPECT_NE(dom.find("<svg id=\"trend\""), std::string::npos);
  // The raw <x> must appear nowhere, so the URL was inserted as text, not as markup.
  EXPECT_EQ(dom.find("<x>"), std::string::npos);
  const std::string history = dom.substr(dom.find("id=\"history\""));
  EXPECT_NE(history.find("2024-03-09"), std::string::npos) << history;
}

TEST_F(FleetReport, RetentionDropsWholeMonthsPastItsDays) {
  // The collector is stopped first, so the rows below are present before the collector restarts
  // with a 100-day retention.
  ASSERT_EQ(collector_.Terminate(), 0);
  const std::string thisMonth = query("SELECT toString(today())");
  // Only server_id, day and received_us are given; the other columns take their defaults.
  ASSERT_EQ(query("INSERT INTO " + table("uploads") +
                  " (server_id, day, received_us) VALUES ('now', today(), 1), ('last-year', today() - 365, 2)"),
            "");
  startCollector(R"("retention_days":100)");
  // Of the eight rows from SetUp and the two inserted here, only today's should remain. count() is
  // polled because the rows are dropped some time after the start.
  ASSERT_TRUE(testsupport::Eventually([&] { return number("SELECT count() FROM " + table("uploads")) == 1; }))
      << query("SELECT server_id, day FROM " + table("uploads"));
  EXPECT_EQ(query("SELECT server_id FROM " + table("uploads") + " FORMAT TabSeparated"), "now\n")
      << "the months of a year ago and of March 2024 are gone; the month of " << thisMonth << " stays";
}

}  // namespace
}  // namespace collectortest
