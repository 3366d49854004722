// A day of monitoring as the control panel and the service manager live it,
// with both real programs: the panel configures and starts the service, the
// daemon probes loopback sites into the day's store, the panel stops it,
// reads the day's report and uploads its summary, and a failed upload
// reaches error tracking.

#include "common/helpers.hpp"
#include "e2e/cli_fixture.hpp"
#include "e2e/daystore.hpp"
#include "support/domainsscript.hpp"
#include "support/eventually.hpp"
#include "support/httpd.hpp"
#include "support/sentry_receiver.hpp"
#include "support/stats_receiver.hpp"
#include "vars/vars.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadFile;

// The codes of an error list by URL; the list's order is not defined.
std::map<std::string, std::string> codesByUrl(const nlohmann::json& errors) {
  std::map<std::string, std::string> codes;
  for (const auto& entry : errors) {
    EXPECT_EQ(entry["count_errors"], 1) << entry;
    codes[entry["url"].get<std::string>()] = entry["code"].get<std::string>();
  }
  return codes;
}

// Renames today's store, with whatever side files SQLite left, to yesterday's name.
void dateStoreYesterday() {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string today = common::GetDBPath(false) + suffix;
    if (fs::exists(today)) fs::rename(today, common::GetDBPath(true) + suffix);
  }
}

TEST_F(Cli, ADayFromConfigurationThroughProbesToTheReportAndItsUpload) {
  testsupport::SentryReceiverOptions tracking;
  tracking.port = 38111;
  testsupport::SentryReceiver errorTracking(tracking);
  ASSERT_TRUE(errorTracking.Running());
  testsupport::SiteServer site;
  ASSERT_TRUE(site.Started());
  const std::string ok = site.Url("/status/200");
  const std::string missing = site.Url("/status/404");
  // Sites use reason phrases of their own, and a hostile one may claim a
  // code's kind with a text of its choosing: neither hides a failure's code.
  const std::string missingOwnText = site.Url("/status/404?reason=Page%20Missing");
  const std::string hostile = site.Url("/status/523?reason=Totally%20Fine");
  const std::string broken = site.Url("/status/500");
  const std::string slow = site.Url("/sleep-head/15000");  // well beyond the time-out set below
  const std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::RefusedPort()) + "/";
  testsupport::TempDir scratch;
  std::string list;
  for (const std::string& url : {hostile, ok, missing, missingOwnText, broken, slow, refused}) list += url + "\n";
  testsupport::WriteFile(scratch.File("list.csv"), list);
  testsupport::InstallDomainsScript(scratch.File("list.csv"), scratch.File("runs"), scratch.File("fail"));
  UseSystemctlThatRunsTheDaemon();

  // A short time-out, an interval long enough that the day holds exactly
  // one probe run, and room in the report for every failing site.
  ExpectEnvelopes(
      Run({"--config-change", R"({"ping_interval":30,"ping_connections":3,"ping_timeout":3,"report_top":6})"}),
      {SuccessEnvelope("config", R"("Config changed")")});
  EXPECT_EQ(ReadFile(vars::ConfigPath),
            R"({"ping_interval":30,"ping_connections":3,"ping_timeout":3,"report_top":6,"report_email":""})");

  ExpectEnvelopes(Run({"--start"}), {SuccessEnvelope("status", R"("starting")")});
  ASSERT_TRUE(WaitForLock(true, 60s)) << DaemonOutput();
  ExpectEnvelopes(Run({"--status"}), {SuccessEnvelope("status", R"("started")")});
  const std::string todaysStore = common::GetDBPath(false);
  ASSERT_TRUE(testsupport::Eventually([&] { return TotalOutcomes(ReadStore(todaysStore)) == 7; }, 60s))
      << DaemonOutput();

  ExpectEnvelopes(Run({"--stop"}), {SuccessEnvelope("status", R"("stopping")")});
  EXPECT_EQ(DaemonExitStatus(), 0) << DaemonOutput();
  EXPECT_EQ(DaemonOutput(), "");
  ExpectEnvelopes(Run({"--status"}), {SuccessEnvelope("status", R"("stopped")")});
  const std::string cron = "python3 " + vars::CronControlScriptPath;
  EXPECT_EQ(Calls(), (std::vector<std::string>{"systemctl enable zq_rvx_scanner", "systemctl start zq_rvx_scanner",
                                               cron + " -i", "systemctl stop zq_rvx_scanner",
                                               "systemctl disable zq_rvx_scanner", cron + " -d"}));

  // The report commands work on yesterday's store, and neither program takes
  // its clock from anywhere but the system: the day just probed becomes
  // yesterday by giving its store yesterday's name (stores are named by
  // their date alone).
  dateStoreYesterday();
  const std::string reportPath = common::GetReportPath();
  ExpectEnvelopes(Run({"--report-generate"}),
                  {SuccessEnvelope("report", "\"Report generated at " + reportPath + "\"")});
  const std::string written = ReadFile(reportPath);
  const auto report = nlohmann::json::parse(written, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << written;
  const auto& summary = report["summary_report"];
  EXPECT_EQ(summary["count_all"], 7);
  EXPECT_EQ(summary["count_successful"], 1);
  EXPECT_EQ(summary["count_failed"], 6);
  EXPECT_EQ(summary["count_undone"], 0);
  EXPECT_GT(summary["average_time"], 0);
  const std::map<std::string, std::string> failures{{missing, "404"}, {missingOwnText, "404"}, {broken, "500"},
                                                    {slow, "408"},    {refused, "523"},        {hostile, "523"}};
  EXPECT_EQ(codesByUrl(report["error_report"]), failures);
  auto durations = nlohmann::json::array();
  durations.push_back({{"url", ok}, {"average_time", summary["average_time"]}});
  EXPECT_EQ(report["duration_report"], durations);
  ExpectEnvelopes(Run({"--report-get"}), {R"({"context":{},"date":")" + common::GetDate(true) + R"(","report":)" +
                                          written + R"(,"result":"success","timestamp":"T"})"});
  EXPECT_TRUE(errorTracking.Requests().empty()) << "nothing failed so far, in the daemon or in the panel's commands";

  {
    // The statistics service is down at the first try.
    testsupport::StatsReceiver down("503");
    ASSERT_TRUE(down.Started());
    const auto run = Run({"--send-clickhouse"});
    EXPECT_EQ(run.exitStatus, 1);
    const std::string error = "Report didn't send succesfully: 503 Service Unavailable";
    ExpectEnvelopes(run, {FailureEnvelope(error)});
    const auto requests = errorTracking.WaitForRequests(1, 30s);
    ASSERT_EQ(requests.size(), 1u);
    const auto event = testsupport::EventOf(requests[0]);
    const std::string value = event["exception"]["values"].back()["value"];
    EXPECT_TRUE(value.starts_with(error)) << value;
  }
  testsupport::StatsReceiver stats("200");
  ASSERT_TRUE(stats.Started());
  const auto run = Run({"--send-clickhouse"});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "");
  const auto uploads = stats.Requests();
  ASSERT_EQ(uploads.size(), 1u);
  const auto body = nlohmann::json::parse(uploads[0].Body, nullptr, false);
  ASSERT_FALSE(body.is_discarded()) << uploads[0].Body;
  EXPECT_EQ(body["server_id"], "unknown");
  for (const char* count : {"count_all", "count_successful", "count_failed", "count_undone", "average_time"}) {
    EXPECT_EQ(body[count], summary[count]) << count;
  }
  EXPECT_EQ(body["duration_report"], durations);
  EXPECT_EQ(codesByUrl(body["error_report"]), failures);
  EXPECT_EQ(errorTracking.Requests().size(), 1u);
}

}  // namespace
}  // namespace e2e
