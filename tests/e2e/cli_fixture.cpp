/*
 * Fixture and envelope helpers for running the real rvx_api binary end to end. SetUp resets the
 * test root and replaces PATH with a private bin directory. That directory holds a link to the
 * real python3 and recording fakes for systemctl and service, and SetUp also puts a fake cron
 * interpreter at its fixed path. TearDown kills a daemon that a fake systemctl left running, then
 * restores PATH. Tests call Run, compare the printed lines against SuccessEnvelope or
 * FailureEnvelope text through ExpectEnvelopes, and read what the fakes recorded through Calls and
 * LogLines.
 */
#include "e2e/cli_fixture.hpp"

#include "common/helpers.hpp"
#include "support/clitext.hpp"
#include "support/eventually.hpp"
#include "support/fakeservices.hpp"
#include "vars/vars.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

namespace e2e {

namespace fs = std::filesystem;

namespace {

// The real tools every run needs on PATH: the version script is a python3
// script started through env.
std::string findTool(const std::string& name, const std::string& searchPath) {
  // The fixed system directories are searched before the caller's PATH, so a tool found there wins
  // over an earlier PATH entry.
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    if (::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return std::string(dir) + "/" + name;
  }
  std::istringstream dirs(searchPath);
  // searchPath is split on ':'. An empty entry gives the candidate "/" followed by the name.
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  }
  // An empty result means the tool was not found; the callers fail the test on that.
  return "";
}

// The number at the start of the file at `path`; nullopt when there is none.
std::optional<int> readNumber(const std::string& path) {
  const std::string text = testsupport::ReadFile(path);
  int number = 0;
  // from_chars stops at the first non-digit, so "1234\n" gives 1234.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // An empty file, leading whitespace or a non-digit gives nullopt, as does a number outside int's
  // range.
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return number;
}

}  // namespace

std::string FailureEnvelope(const std::string& error) {
  // error is inserted as it stands, so quotes or backslashes in it must already be escaped.
  return R"({"context":{"error":")" + error + R"("},"result":"%(error)s","status":"","timestamp":"T"})";
}

std::string SuccessEnvelope(const std::string& key, const std::string& value) {
  // std::map orders the members by key, so the value key falls into place alphabetically: "config"
  // after "context", "email" before "result", "status" after "result".
  const std::map<std::string, std::string> members{
      {"context", "{}"}, {key, value}, {"result", R"("success")"}, {"timestamp", R"("T")"}};
  std::string text;
  // The first member opens with "{\"" and later ones with ",\"". For example,
  // ("status","\"stopped\"") gives
  // {"context":{},"result":"success","status":"stopped","timestamp":"T"}.
  for (const auto& [name, member] : members) text += (text.empty() ? "{\"" : ",\"") + name + "\":" + member;
  return text + "}";
}

void ExpectEnvelopes(const testsupport::ProgramRun& run, const std::vector<std::string>& expected) {
  std::string wanted;
  for (const std::string& line : expected) wanted += line + "\n";
  // The raw comparison runs on text whose timestamp digits read "T", so key order and spacing are
  // checked exactly.
  const std::string normalised = testsupport::MaskTimestamps(run.out);
  EXPECT_EQ(normalised, wanted) << "stderr: " << run.err;

  const std::vector<std::string> lines = testsupport::SplitLines(run.out);
  const long now = static_cast<long>(std::time(nullptr));
  // Bounded by both sizes, so a missing or extra line that already failed above does not index
  // past either vector.
  for (std::size_t i = 0; i < lines.size() && i < expected.size(); ++i) {
    const auto got = nlohmann::json::parse(lines[i], nullptr, false);
    ASSERT_FALSE(got.is_discarded()) << lines[i];
    auto want = nlohmann::json::parse(expected[i], nullptr, false);
    ASSERT_FALSE(want.is_discarded()) << expected[i];
    ASSERT_TRUE(got.contains("timestamp") && got["timestamp"].is_string()) << lines[i];
    const long stamp = std::stol(got["timestamp"].get<std::string>());
    EXPECT_LE(stamp, now);
    // The stamp must fall within the ten minutes before this check, so a fixed or stale value
    // fails.
    EXPECT_GE(stamp, now - 600) << "the envelope's time is not the run's";
    // Copying the real stamp into the expected object makes the JSON equality ignore only the
    // timestamp.
    want["timestamp"] = got["timestamp"];
    EXPECT_EQ(got, want);
  }
}

void Cli::SetUp() {
  testsupport::ResetRoot();
  const char* path = std::getenv("PATH");
  // Kept so that TearDown can restore PATH and so that tools can still be found on the caller's
  // search path.
  savedPath_ = path != nullptr ? path : "";
  bin_ = (tmp_.Path() / "bin").string();
  fs::create_directories(bin_);
  const std::string python = findTool("python3", savedPath_);
  ASSERT_FALSE(python.empty()) << "python3 is needed by every run";
  // python3 is linked to the real interpreter rather than faked, because every run of rvx_api
  // needs it.
  fs::create_symlink(python, bin_ + "/python3");
  ::setenv("PATH", bin_.c_str(), 1);
  WriteFake(bin_ + "/systemctl", "systemctl");
  WriteFake(bin_ + "/service", "service");
  // Named python3, so each cron step is recorded as a line starting with "python3".
  WriteFake(vars::CronInterpreterPath, "python3");
}

void Cli::TearDown() {
  // A daemon that a failed test left running would hold the lock in the next test.
  const std::optional<int> pid = readNumber(tmp_.File("daemon.pid"));
  // pid > 1 keeps kill away from 0 and 1, since kill(0, ...) would signal this whole process
  // group. A status already written means the daemon ended, so nothing is killed.
  if (pid && *pid > 1 && !DaemonExitStatus()) {
    ::kill(*pid, SIGKILL);
    // Waits until the fake's waiter subshell has recorded the killed daemon's status.
    EXPECT_TRUE(testsupport::Eventually([this] { return DaemonExitStatus().has_value(); }));
  }
  ::setenv("PATH", savedPath_.c_str(), 1);
}

testsupport::ProgramRun Cli::Run(const std::vector<std::string>& args) {
  // argv[0] is the binary's path, followed by the test's arguments.
  std::vector<std::string> argv{RVX_API_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunArgv(argv);
}

testsupport::ProgramRun Cli::RunArgv(const std::vector<std::string>& argv) {
  auto run = testsupport::RunProgram(RVX_API_BINARY, argv);
  // A run that timed out fails the test, but its result is still returned, so the caller's checks
  // report too.
  EXPECT_FALSE(run.timedOut) << "rvx_api did not end";
  return run;
}

void Cli::WriteFake(const std::string& path, const std::string& name, const std::string& extra) {
  // Every fake appends to the same calls file, so Calls shows all the fakes' runs in the order
  // they ran.
  testsupport::WriteFakeCommand(path, name, CallsFile(), extra);
}

void Cli::MakeSystemctlProbe() { testsupport::WriteFile(vars::SystemctlProbePath, ""); }

void Cli::UseSystemctlThatRunsTheDaemon() {
  // The probe file makes rvx_api choose systemctl over service.
  MakeSystemctlProbe();
  const std::string sleep = findTool("sleep", savedPath_);
  ASSERT_FALSE(sleep.empty());
  const std::string pid = tmp_.File("daemon.pid");
  const std::string status = tmp_.File("daemon.status");
  // A waiter subshell keeps the daemon's exit status; neither holds the
  // streams of rvx_api, which reads the fake's output to its end. Polls are
  // bounded to a minute so that a fault fails the test instead of hanging it.
  const auto waitFor = [&sleep](const std::string& file) {
    // Polls until the file is non-empty: at most 1200 polls of 0.05 s, which is 60 s.
    return "i=0; while [ ! -s '" + file + "' ] && [ $i -lt 1200 ]; do '" + sleep + "' 0.05; i=$((i + 1)); done\n";
  };
  // "start" runs the scanner with the service manager's PATH and records its pid, then waits and
  // records its exit status. All of this runs in a subshell cut off from rvx_api's streams, and
  // "start" itself returns once the pid is written. "stop" signals the recorded pid and returns
  // once the status appears. Any other argument runs nothing beyond the recording.
  WriteFake(bin_ + "/systemctl", "systemctl",
            "case \"$1\" in\n"
            "start)\n"
            "  (\n"
            "    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin '" RVX_SCANNER_PATH
            "' "
            "</dev/null >'" +
                tmp_.File("daemon.out") +
                "' 2>&1 &\n"
                "    echo $! >'" +
                pid +
                "'\n"
                "    wait $!\n"
                "    echo $? >'" +
                status +
                "'\n"
                "  ) </dev/null >/dev/null 2>&1 &\n"
                "  " +
                waitFor(pid) +
                "  ;;\n"
                "stop)\n"
                "  if [ -s '" +
                pid +
                "' ]; then\n"
                "    read pid <'" +
                pid +
                "'\n"
                "    kill -TERM \"$pid\"\n"
                "    " +
                waitFor(status) +
                "  fi\n"
                "  ;;\n"
                "esac\n");
}

std::string Cli::DaemonOutput() const { return testsupport::ReadFile(tmp_.File("daemon.out")); }

// nullopt until the waiter has written the status file.
std::optional<int> Cli::DaemonExitStatus() const { return readNumber(tmp_.File("daemon.status")); }

bool Cli::WaitForLock(bool held, std::chrono::milliseconds limit) {
  return testsupport::Eventually(
      [held] {
        // A probe that fails counts as neither held nor free, so Eventually keeps trying until the
        // limit.
        const auto probe = common::HasLock(vars::LockPath);
        return probe && *probe == held;
      },
      limit);
}

// Read afresh on each call, so the list includes every run made so far in this test.
std::vector<std::string> Cli::Calls() const { return testsupport::SplitLines(testsupport::ReadFile(CallsFile())); }

std::vector<std::string> Cli::LogLines() const { return testsupport::CommandLogLines(); }

}  // namespace e2e
