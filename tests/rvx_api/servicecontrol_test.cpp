/*
 * Tests the service and cron control steps against fake commands that sit alone on PATH, checking
 * the calls they record and the lines written to the command log. The fixture points PATH at a
 * temporary bin directory holding fake systemctl and service commands, and writes a fake cron
 * interpreter at its fixed path. Whether the systemctl probe file exists decides which manager the
 * steps call. Steps that end the process are run in a forked child, and their exit status and JSON
 * error line are checked. The later cases drive runLogged directly, with the real PATH, to check
 * its time and output bounds.
 */
#include "rvx_api/servicecontrol.hpp"

#include "support/clitext.hpp"
#include "support/eventually.hpp"
#include "support/fakeservices.hpp"
#include "support/forked.hpp"
#include "support/processes.hpp"
#include "support/tempdir.hpp"
#include "vars/vars.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs `body` in a forked child; the captured output has its timestamps masked.
testsupport::ForkedRun runForked(const std::function<void()>& body) {
  // The step runs in a forked child, so a failing step that ends the process with status 1 ends
  // only the child. Masking the timestamps lets the output be compared with a fixed string.
  auto run = testsupport::RunForked(body);
  run.out = testsupport::MaskTimestamps(run.out);
  return run;
}

// This is the exact line a failed step is expected to print, with its timestamp already masked to
// "T". The result field is expected to carry the placeholder text exactly as written.
const std::string kCommandError =
    "{\"context\":{\"error\":\"Error while executing command\"},\"result\":\"%(error)s\",\"status\":\"\","
    "\"timestamp\":\"T\"}\n";

// Fake service managers and cron interpreter: each records its name and
// arguments in calls.txt and prints one line on each stream. PATH holds only
// the directory of the fakes.
class ServiceControl : public ::testing::Test {
 protected:
  // The root is reset first, so the probe, the log and the cron interpreter start from nothing in
  // every test.
  void SetUp() override {
    testsupport::ResetRoot();
    const char* path = std::getenv("PATH");
    // An unset PATH is saved as empty, so TearDown still has a value to restore.
    savedPath_ = path != nullptr ? path : "";
    bin_ = (tmp_.Path() / "bin").string();
    fs::create_directories(bin_);
    ::setenv("PATH", bin_.c_str(), 1);
    writeFake(bin_ + "/systemctl", "systemctl", "");
    writeFake(bin_ + "/service", "service", "");
    // The cron fake lives at the interpreter's fixed path rather than in bin. The calls it records
    // still start with "python3" because that is the name passed here.
    writeFake(vars::CronInterpreterPath, "python3", "");
  }
  void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }

  // `extra` is shell text added to the fake's script, such as an exit status or a background
  // sleeper. Every fake records into the same calls.txt, so the order of recorded lines is the
  // order the commands ran.
  void writeFake(const std::string& path, const std::string& name, const std::string& extra) {
    testsupport::WriteFakeCommand(path, name, calls(), extra);
  }

  // The probe's presence is what selects systemctl over service, as the first two tests show.
  void makeProbe() { testsupport::WriteFile(vars::SystemctlProbePath, ""); }

  std::string calls() const { return tmp_.File("calls.txt"); }
  std::vector<std::string> callLines() const { return testsupport::SplitLines(testsupport::ReadFile(calls())); }

  testsupport::TempDir tmp_;
  std::string bin_;
  std::string savedPath_;
};

// Each command is expected to write one stdout line and then one stderr line to the log, in the
// order the commands ran.
TEST_F(ServiceControl, StartWithSystemctlRunsEnableStartThenCronInOrder) {
  makeProbe();
  apicli::startMonitoring();
  const std::string cron = "python3 " + vars::CronControlScriptPath + " -i";
  EXPECT_EQ(callLines(),
            (std::vector<std::string>{"systemctl enable zq_rvx_scanner", "systemctl start zq_rvx_scanner", cron}));
  EXPECT_EQ(testsupport::CommandLogLines(),
            (std::vector<std::string>{"out: systemctl enable zq_rvx_scanner", "err: systemctl enable zq_rvx_scanner",
                                      "out: systemctl start zq_rvx_scanner", "err: systemctl start zq_rvx_scanner",
                                      "out: " + cron, "err: " + cron}));
}

// The service form puts the unit name before the verb, unlike systemctl. Six log lines means three
// commands with two streams each.
TEST_F(ServiceControl, StopWithoutTheProbeUsesServiceEvenWithSystemctlOnPath) {
  apicli::stopMonitoring();
  EXPECT_EQ(callLines(), (std::vector<std::string>{"service zq_rvx_scanner stop", "service zq_rvx_scanner disable",
                                                   "python3 " + vars::CronControlScriptPath + " -d"}));
  EXPECT_EQ(testsupport::CommandLogLines().size(), 6u);
}

TEST_F(ServiceControl, ProbeThatCannotBeLookedUpKeepsSystemctl) {
  // The probe's directory is a file: the look-up fails, but not as "absent".
  fs::remove_all(fs::path(vars::SystemctlProbePath).parent_path());
  testsupport::WriteFile(fs::path(vars::SystemctlProbePath).parent_path().string(), "");
  // A value in the result means the step succeeded.
  ASSERT_TRUE(apicli::runServiceCmd("zq_rvx_scanner", "stop").has_value());
  EXPECT_EQ(callLines(), (std::vector<std::string>{"systemctl stop zq_rvx_scanner"}));
}

// The manager exits with status 5, yet the step counts as done: the child exits 0, prints nothing,
// and all three commands still run. The manager's stderr text is expected in the command log.
TEST_F(ServiceControl, ManagerThatExitsWithFailureStillCountsAsDone) {
  makeProbe();
  writeFake(bin_ + "/systemctl", "systemctl", "echo 'Unit zq_rvx_scanner.service not found.' >&2\nexit 5\n");
  const auto outcome = runForked([] { apicli::startMonitoring(); });
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(callLines().size(), 3u);
  const auto lines = testsupport::CommandLogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Unit zq_rvx_scanner.service not found."), lines.end());
}

// No calls are recorded because the failing stop is the first step, so the cron script is never
// reached.
TEST_F(ServiceControl, MissingSystemctlEndsWithCommandErrorBeforeAnyLaterStep) {
  makeProbe();
  fs::remove(bin_ + "/systemctl");
  const auto outcome = runForked([] { apicli::stopMonitoring(); });
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.out, kCommandError);
  EXPECT_TRUE(callLines().empty());
}

// With no probe, the service manager runs both of its steps before the missing cron interpreter
// fails the third.
TEST_F(ServiceControl, FailingStepStopsTheSequence) {
  fs::remove(vars::CronInterpreterPath);
  const auto outcome = runForked([] { apicli::startMonitoring(); });
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.out, kCommandError);
  EXPECT_EQ(callLines(), (std::vector<std::string>{"service zq_rvx_scanner enable", "service zq_rvx_scanner start"}));
}

// The error is expected to name the log file that could not be opened.
TEST_F(ServiceControl, LogThatCannotBeOpenedFailsTheStepAfterTheCommandRan) {
  fs::remove_all(fs::path(vars::CommandLogPath).parent_path());
  const auto done = apicli::runServiceCmd("zq_rvx_scanner", "start");
  ASSERT_FALSE(done.has_value());
  EXPECT_NE(done.error().Message().find("zq_rvx.log"), std::string::npos);
  // The command was started before the log was opened; the test waits for it.
  for (int i = 0; i < 500 && callLines().empty(); ++i) ::usleep(10000);
  EXPECT_EQ(callLines(), (std::vector<std::string>{"service zq_rvx_scanner start"}));
}

// The fake service starts a sleeper in the background, records the sleeper's pid, and waits for
// it, so the step only ends when its 300 ms bound kills it. Each case must finish well under 10 s.
// The error must appear both in the returned result and as the last log line.
TEST_F(ServiceControl, CommandThatHangsIsKilledWithWhatItStartedAndFailsTheStep) {
  using namespace std::chrono_literals;
  std::string sleepPath = "/bin/sleep";
  if (!fs::exists(sleepPath)) sleepPath = "/usr/bin/sleep";
  writeFake(bin_ + "/service", "service", sleepPath + " 600 &\necho \"sleeper $!\" >> '" + calls() + "'\nwait\n");
  struct Case {
    const char* name;
    std::function<util::Expected<void>()> step;
    std::string program;
  };
  const Case cases[] = {
      {"service manager", [] { return apicli::runServiceCmd("zq_rvx_scanner", "stop", 300ms); }, "service"},
      {"cron script", [] { return apicli::runCronCmd("-d", 300ms); }, vars::CronInterpreterPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ResetRoot();
    // The cron fake is written again after each reset, in the same order SetUp uses, and this time
    // it replaces itself with a long sleep.
    writeFake(vars::CronInterpreterPath, "python3", "exec " + sleepPath + " 600\n");
    const auto started = std::chrono::steady_clock::now();
    const auto done = c.step();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_FALSE(done.has_value());
    // The killed program is named as it was run: "service" for the manager, and the full
    // interpreter path for the cron step.
    const std::string error = c.program + " killed: still running after 300 ms";
    EXPECT_EQ(done.error().Message(), error);
    const auto lines = testsupport::CommandLogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "ERROR: " + error);
  }
  // The daemon-like process the service manager started went with it.
  for (const std::string& line : callLines()) {
    if (!line.starts_with("sleeper ")) continue;
    // Eight characters skip the "sleeper " prefix and leave the pid. Each recorded sleeper must
    // end within 10 s, showing that the kill reached the processes the command started.
    const pid_t sleeper = std::stoi(line.substr(8));
    EXPECT_TRUE(testsupport::Eventually([&] { return testsupport::ProcessEnded(sleeper); }, 10s)) << sleeper;
  }
}

// The fake exits at once but leaves a sleeper holding its stdout and stderr. stopMonitoring must
// still return, and each step must still log its two lines.
TEST_F(ServiceControl, ProcessLeftHoldingThePipesDoesNotHangTheSequence) {
  std::string sleepPath = "/bin/sleep";
  if (!fs::exists(sleepPath)) sleepPath = "/usr/bin/sleep";
  // Like an init script that starts a daemon in the background without
  // redirecting its output: the sleeper keeps both pipes open for longer
  // than any test may run.
  writeFake(bin_ + "/service", "service", sleepPath + " 600 &\necho \"sleeper $!\" >> '" + calls() + "'\n");
  apicli::stopMonitoring();
  std::vector<pid_t> sleepers;
  std::vector<std::string> commands;
  for (const std::string& line : callLines()) {
    if (line.starts_with("sleeper ")) {
      sleepers.push_back(std::stoi(line.substr(8)));
    } else {
      commands.push_back(line);
    }
  }
  // The sleepers are killed before the checks, so a failing expectation does not leave them
  // running.
  for (pid_t pid : sleepers) ::kill(pid, SIGKILL);
  // Two sleepers are expected, one from each service call, stop and disable.
  EXPECT_EQ(sleepers.size(), 2u);
  EXPECT_EQ(commands, (std::vector<std::string>{"service zq_rvx_scanner stop", "service zq_rvx_scanner disable",
                                                "python3 " + vars::CronControlScriptPath + " -d"}));
  EXPECT_EQ(testsupport::CommandLogLines().size(), 6u);
}

// This test drives runLogged directly with the real PATH. Each case gives a time bound and an
// output bound in bytes. An empty expected error means success.
TEST_F(ServiceControl, CommandIsCopiedUntilItsBoundAndTheBoundIsLoggedAndReturned) {
  using namespace std::chrono_literals;
  ::setenv("PATH", savedPath_.c_str(), 1);
  struct Case {
    const char* name;
    util::Argv argv;
    std::chrono::milliseconds timeout;
    std::size_t maxOutput;
    std::vector<std::string> want;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {"exit status ignored", {"sh", "-c", "echo err >&2; echo out; exit 5"}, 30s, 1024, {"out", "err"}, ""},
      {"hangs",
       {"sh", "-c", "echo before; printf partial; sleep 30"},
       300ms,
       1024,
       {"before", "partial", "ERROR: sh killed: still running after 300 ms"},
       "sh killed: still running after 300 ms"},
      {"floods", {"sh", "-c", "echo first; exec yes"}, 30s, 20000, {}, "sh killed: output over 20000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ResetRoot();
    const auto copied = apicli::runLogged(c.argv, {c.timeout, c.maxOutput});
    EXPECT_EQ(copied ? "" : copied.error().Message(), c.error);
    std::vector<std::string> lines = testsupport::CommandLogLines();
    // How many "y" lines fit under the 20000-byte bound varies, so only the shape of the log is
    // checked.
    if (std::string(c.name) == "floods") {
      // "y" lines up to the bound, then the error record.
      ASSERT_GE(lines.size(), 3u);
      EXPECT_EQ(lines.front(), "first");
      EXPECT_EQ(lines.back(), "ERROR: " + c.error);
      // Every line between the first and the last must be "y".
      for (std::size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i], "y") << i;
    } else {
      EXPECT_EQ(lines, c.want);
    }
  }
}

// Even when the log cannot be opened, runLogged must return only after the command ends: the "ran"
// file exists once the 0.2 s sleep and the echo are done.
TEST_F(ServiceControl, CommandIsStillWaitedForWhenTheLogCannotBeOpened) {
  using namespace std::chrono_literals;
  ::setenv("PATH", savedPath_.c_str(), 1);
  fs::remove_all(fs::path(vars::CommandLogPath).parent_path());
  testsupport::TempDir dir;
  const auto copied = apicli::runLogged({"sh", "-c", "sleep 0.2; echo out; touch " + dir.File("ran")}, {30s, 1024});
  ASSERT_FALSE(copied);
  EXPECT_NE(copied.error().Message().find("zq_rvx.log"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir.File("ran")));
}

}  // namespace
