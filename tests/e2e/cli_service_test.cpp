// rvx_api's start and stop commands against fake service managers and a fake
// cron interpreter, as the control panel runs them.

#include "e2e/cli_fixture.hpp"
#include "e2e/scannerprocess.hpp"
#include "support/domainsscript.hpp"
#include "support/httpd.hpp"
#include "support/lockholder.hpp"
#include "support/sentry_receiver.hpp"
#include "vars/vars.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The envelopes printed when rvx_api hands a start or a stop to the service manager.
const std::string kStarting = SuccessEnvelope("status", R"("starting")");
const std::string kStopping = SuccessEnvelope("status", R"("stopping")");

// The recorded line for the cron step. For example, cron("-i") is "python3", the control script's
// path, then "-i".
std::string cron(const std::string& option) { return "python3 " + vars::CronControlScriptPath + " " + option; }

// Each command's standard output line before its standard error line.
std::vector<std::string> logOf(const std::vector<std::string>& commands) {
  // For example, {"a"} gives {"out: a", "err: a"}. Each fake prints one line on each stream, and
  // the log keeps the output line first.
  std::vector<std::string> lines;
  for (const std::string& command : commands) {
    lines.push_back("out: " + command);
    lines.push_back("err: " + command);
  }
  return lines;
}

TEST_F(Cli, StartRunsEnableStartAndTheCronStepThroughSystemctl) {
  // With the probe file, start runs enable, then start, then the cron step with -i, in that order.
  MakeSystemctlProbe();
  const auto run = Run({"-start"});
  EXPECT_EQ(run.exitStatus, 0);
  ExpectEnvelopes(run, {kStarting});
  const std::vector<std::string> commands{"systemctl enable zq_rvx_scanner", "systemctl start zq_rvx_scanner",
                                          cron("-i")};
  EXPECT_EQ(Calls(), commands);
  EXPECT_EQ(LogLines(), logOf(commands));
}

TEST_F(Cli, StopWhileRunningPrintsStoppingAndRunsStopDisableAndTheCronStepThroughService) {
  testsupport::LockHolder daemon(vars::LockPath, true);
  ASSERT_TRUE(daemon.Ready());
  const auto run = Run({"--stop"});
  EXPECT_EQ(run.exitStatus, 0);
  ExpectEnvelopes(run, {kStopping});
  // Without the probe file service is used, although a systemctl is on PATH.
  const std::vector<std::string> commands{"service zq_rvx_scanner stop", "service zq_rvx_scanner disable", cron("-d")};
  EXPECT_EQ(Calls(), commands);
  EXPECT_EQ(LogLines(), logOf(commands));
}

TEST_F(Cli, StartAndStopAppendToTheLogInTheOrderTheyRan) {
  MakeSystemctlProbe();
  // Only -start runs of the two options given. The log then keeps both runs' commands appended in
  // run order.
  ExpectEnvelopes(Run({"-status", "-start"}), {kStarting});
  testsupport::LockHolder daemon(vars::LockPath, true);
  ASSERT_TRUE(daemon.Ready());
  ExpectEnvelopes(Run({"-stop"}), {kStopping});
  const std::vector<std::string> commands{
      "systemctl enable zq_rvx_scanner", "systemctl start zq_rvx_scanner",   cron("-i"),
      "systemctl stop zq_rvx_scanner",   "systemctl disable zq_rvx_scanner", cron("-d")};
  EXPECT_EQ(Calls(), commands);
  EXPECT_EQ(LogLines(), logOf(commands));
}

TEST_F(Cli, NothingRunsWhenTheDaemonIsAlreadyInTheAskedState) {
  // Stopping a daemon that is not running prints its current state, "stopped", with exit status 0.
  auto run = Run({"-stop"});
  EXPECT_EQ(run.exitStatus, 0);
  ExpectEnvelopes(run, {SuccessEnvelope("status", R"("stopped")")});

  testsupport::LockHolder daemon(vars::LockPath, true);
  ASSERT_TRUE(daemon.Ready());
  // Starting a running daemon prints "started" and adds a warning while report_email is empty.
  run = Run({"-start"});
  EXPECT_EQ(run.exitStatus, 0);
  ExpectEnvelopes(
      run, {R"({"context":{},"result":"success","status":"started","timestamp":"T","warning":"Email is empty"})"});

  ExpectEnvelopes(Run({"--config-change", R"({"report_email":"ops@example.com"})"}),
                  {SuccessEnvelope("config", R"("Config changed")")});
  // Once an email is set, the warning is gone.
  ExpectEnvelopes(Run({"-start"}), {SuccessEnvelope("status", R"("started")")});
  // No command ran in any of these runs, and the command log was never created.
  EXPECT_TRUE(Calls().empty());
  EXPECT_FALSE(fs::exists(vars::CommandLogPath));
}

TEST_F(Cli, StatusAndStartFollowARealDaemon) {
  testsupport::TempDir scratch;
  // The list holds one URL on a port that refuses connections, so the daemon's probes fail at once
  // without any real network.
  testsupport::WriteFile(scratch.File("list.csv"),
                         "http://127.0.0.1:" + std::to_string(testsupport::RefusedPort()) + "/\n");
  testsupport::InstallDomainsScript(scratch.File("list.csv"), scratch.File("runs"), scratch.File("fail"));
  ScannerProcess daemon;
  ASSERT_TRUE(daemon.Started());
  // The daemon is known to be running once its lock is held.
  ASSERT_TRUE(WaitForLock(true)) << daemon.Stdout() << daemon.Stderr();

  ExpectEnvelopes(Run({"-status"}), {SuccessEnvelope("status", R"("started")")});
  ExpectEnvelopes(
      Run({"-start"}),
      {R"({"context":{},"result":"success","status":"started","timestamp":"T","warning":"Email is empty"})"});
  EXPECT_TRUE(Calls().empty());

  // After SIGTERM, and once the daemon has ended, status reads "stopped" again.
  daemon.Signal(SIGTERM);
  const auto status = daemon.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << "the daemon did not stop";
  ExpectEnvelopes(Run({"-status"}), {SuccessEnvelope("status", R"("stopped")")});
}

// Starting a running daemon reads the configuration for the email warning, so an unreadable
// configuration fails with the config read text.
TEST_F(Cli, StartWhileRunningWithAnUnreadableConfigurationFails) {
  testsupport::LockHolder daemon(vars::LockPath, true);
  ASSERT_TRUE(daemon.Ready());
  fs::create_directories(vars::ConfigPath);
  const auto run = Run({"-start"});
  EXPECT_EQ(run.exitStatus, 1);
  ExpectEnvelopes(run, {FailureEnvelope("Error while getting config: config is absent or corrupted")});
  EXPECT_TRUE(Calls().empty());
}

// When nothing holds the lock, the same configuration fails with a different message. No command
// runs and no error report is sent.
TEST_F(Cli, StartWithAnUnreadableConfigurationRunsNothingAndReportsNothing) {
  testsupport::SentryReceiverOptions options;
  options.port = 38111;
  testsupport::SentryReceiver receiver(options);
  ASSERT_TRUE(receiver.Running());
  fs::create_directories(vars::ConfigPath);
  const auto run = Run({"-start"});
  EXPECT_EQ(run.exitStatus, 1);
  // The message here differs from the read error printed when the daemon is already running.
  ExpectEnvelopes(run, {FailureEnvelope("Config is absent or corrupted")});
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(receiver.Requests().empty());
}

// A failing service manager still gets the "starting" answer. Its error text appears in the log
// once for each systemctl call: enable and start, but not the cron step.
TEST_F(Cli, ServiceManagerThatExitsWithFailureStillGivesStarting) {
  MakeSystemctlProbe();
  WriteFake(bin_ + "/systemctl", "systemctl", "echo 'Unit zq_rvx_scanner.service not found.' >&2\nexit 1\n");
  const auto run = Run({"-start"});
  EXPECT_EQ(run.exitStatus, 0);
  ExpectEnvelopes(run, {kStarting});
  // Three calls: enable, start and the cron step. The failing exits stop none of them.
  EXPECT_EQ(Calls().size(), 3u);
  const auto lines = LogLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Unit zq_rvx_scanner.service not found."), 2);
}

// With no systemctl on PATH, start fails with the command error before anything is recorded, and
// sends one event naming systemctl.
TEST_F(Cli, SystemctlMissingFromPathIsACommandErrorReportedToErrorTracking) {
  testsupport::SentryReceiverOptions options;
  options.port = 38111;
  testsupport::SentryReceiver receiver(options);
  ASSERT_TRUE(receiver.Running());
  MakeSystemctlProbe();
  fs::remove(bin_ + "/systemctl");
  const auto run = Run({"-start"});
  EXPECT_EQ(run.exitStatus, 1);
  ExpectEnvelopes(run, {kCommandErrorEnvelope});
  EXPECT_TRUE(Calls().empty());
  const auto requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto event = testsupport::EventOf(requests[0]);
  const std::string value = event["exception"]["values"].back()["value"];
  EXPECT_NE(value.find("systemctl"), std::string::npos) << value;
}

TEST_F(Cli, StopWhoseCommandFailsPrintsStoppingThenTheCommandError) {
  testsupport::LockHolder daemon(vars::LockPath, true);
  ASSERT_TRUE(daemon.Ready());
  // The service step runs; the cron interpreter is missing.
  fs::remove(vars::CronInterpreterPath);
  // "stopping" is printed before the failing cron step, so the command error follows it as a
  // second envelope.
  const auto run = Run({"-stop"});
  EXPECT_EQ(run.exitStatus, 1);
  ExpectEnvelopes(run, {kStopping, kCommandErrorEnvelope});
  // Both service steps ran before the missing interpreter stopped the run.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"service zq_rvx_scanner stop", "service zq_rvx_scanner disable"}));
}

TEST_F(Cli, StartReturnsWhileAProcessTheManagerLeftBehindHoldsItsOutput) {
  // Like an init script that starts the daemon in the background without
  // redirecting its output: the sleeper would hold the pipes for ten minutes.
  const std::string sleeper = fs::exists("/bin/sleep") ? "/bin/sleep" : "/usr/bin/sleep";
  // The fake records the sleeper's pid in the calls file, so the test can kill the sleeper
  // afterwards.
  WriteFake(bin_ + "/service", "service", sleeper + " 600 &\necho \"sleeper $!\" >> '" + CallsFile() + "'\n");
  // Bounded at 60 s, so a run that waits on the sleeper's hold on the pipes shows as timedOut
  // instead of lasting ten minutes.
  const auto run = testsupport::RunProgram(RVX_API_BINARY, {RVX_API_BINARY, "-start"}, std::chrono::seconds(60));
  std::vector<std::string> commands;
  for (const std::string& line : Calls()) {
    // "sleeper " is 8 characters, so substr(8) is the pid. These lines are left out of the
    // commands compared below.
    if (line.starts_with("sleeper ")) {
      ::kill(std::stoi(line.substr(8)), SIGKILL);
    } else {
      commands.push_back(line);
    }
  }
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitStatus, 0);
  ExpectEnvelopes(run, {kStarting});
  EXPECT_EQ(commands,
            (std::vector<std::string>{"service zq_rvx_scanner enable", "service zq_rvx_scanner start", cron("-i")}));
}

}  // namespace
}  // namespace e2e
