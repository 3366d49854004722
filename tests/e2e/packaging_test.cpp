// The service definitions as configured by the build, pointed at the built
// daemon: the systemd unit as systemd reads it, and the init script as the
// service command runs it.

#include "support/domainsscript.hpp"
#include "support/eventually.hpp"
#include "support/httpd.hpp"
#include "support/tempdir.hpp"
#include "util/filelock.hpp"
#include "util/process.hpp"
#include "vars/vars.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Eventually;

// `text` with every line that starts with `key` replaced by `key` + `value`;
// empty when no line starts with it.
std::string replaceSetting(const std::string& text, const std::string& key, const std::string& value) {
  std::istringstream in(text);
  std::string out;
  bool found = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) {
      line = key + value;
      found = true;
    }
    out += line + "\n";
  }
  return found ? out : "";
}

struct Ran {
  bool ok = false;
  std::string error;
  std::string output;  // standard output and error as they came
  bool drained = false;
};

// Runs `argv` with its output on pipes and reads both to their end, giving up
// after `limit`: a child that leaves a process holding the pipes shows as not
// drained.
Ran runPiped(const util::Argv& argv, std::chrono::seconds limit = 30s) {
  Ran ran;
  auto child = util::SpawnPiped(argv);
  if (!child) {
    ran.error = child.error().Message();
    return ran;
  }
  auto drained = util::DrainPiped(*child, [&](util::Stream, std::string_view chunk) { ran.output += chunk; },
                                  std::chrono::steady_clock::now() + limit);
  ran.drained = drained && *drained;
  auto waited = util::Wait(child->pid);
  ran.ok = bool(waited);
  if (!waited) ran.error = waited.error().Message();
  return ran;
}

bool lockHeldElsewhere() {
  auto lock = util::FileLock::TryAcquire(vars::LockPath);
  return lock && lock->Busy();
}

TEST(ServiceUnitTest, PassesSystemdVerificationWithTheBuiltDaemon) {
  if (!fs::exists("/usr/bin/systemd-analyze") && !fs::exists("/bin/systemd-analyze")) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  const std::string unit = testsupport::ReadFile(RVX_PACKAGING_DIR "/zq_rvx_scanner.service");
  ASSERT_NE(unit.find("\nExecStart=" + std::string(RVX_INSTALL_BINDIR) + "/rvx_scanner\n"), std::string::npos) << unit;
  testsupport::TempDir dir;
  const std::string copy = dir.File("zq_rvx_scanner.service");
  const std::string pointed = replaceSetting(unit, "ExecStart=", RVX_SCANNER_PATH);
  ASSERT_FALSE(pointed.empty());
  testsupport::WriteFile(copy, pointed);

  // systemd-analyze warns about unknown keys and bad values on its output
  // and still exits 0, so a clean unit is one that makes it say nothing.
  Ran ran = runPiped({"systemd-analyze", "verify", copy});
  EXPECT_TRUE(ran.ok) << ran.error << "\n" << ran.output;
  EXPECT_EQ(ran.output, "");
}

// The init script runs the daemon in the background and leaves; the daemon
// is then nobody's child. This test adopts such orphans so it can reap the
// daemon itself, which a container's init may not do.
class InitScriptTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    testsupport::ResetRoot();
    testsupport::WriteFile(list_, site_.Url("/status/200") + "\n");
    testsupport::InstallDomainsScript(list_, dir_.File("script-runs"), dir_.File("fail"));
    testsupport::WriteFile(vars::ConfigPath, R"({"ping_interval":1,"ping_connections":2,"ping_timeout":2})");

    std::string script = testsupport::ReadFile(RVX_PACKAGING_DIR "/zq_rvx_scanner.init");
    script = replaceSetting(script, "DAEMON=", RVX_SCANNER_PATH);
    script = replaceSetting(script, "PIDFILE=", pidFile_);
    script = replaceSetting(script, "LOGFILE=", logFile_);
    ASSERT_FALSE(script.empty());
    testsupport::WriteFile(script_, script);
    fs::permissions(script_, fs::perms(0755));
  }

  void TearDown() override {
    // A daemon that a failed test left running.
    const pid_t pid = daemonPid();
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      reap(pid);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  pid_t daemonPid() const { return static_cast<pid_t>(std::atoi(testsupport::ReadFile(pidFile_).c_str())); }

  // Waits until the adopted daemon `pid` has ended; its exit status.
  static std::string reap(pid_t pid) {
    for (int i = 0; i < 3000; ++i) {
      int status = 0;
      pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) return util::DescribeWaitStatus(status);
      if (got < 0 && errno != EINTR) return "not a child";
      std::this_thread::sleep_for(10ms);
    }
    return "still running";
  }

  testsupport::SiteServer site_;
  testsupport::TempDir dir_;
  const std::string list_ = dir_.File("list.csv");
  const std::string script_ = dir_.File("zq_rvx_scanner");
  const std::string pidFile_ = std::string(vars::kRootPrefix) + "/var/run/zq_rvx_scanner.pid";
  const std::string logFile_ = std::string(vars::kRootPrefix) + "/var/log/zq_rvx_scanner.out";
};

TEST_F(InitScriptTest, StartsTheDaemonDetachedFromTheCallersPipesAndStopsIt) {
  Ran started = runPiped({script_, "start"});
  EXPECT_TRUE(started.drained) << "the daemon holds the caller's pipes";
  ASSERT_TRUE(started.ok) << started.error << "\n" << started.output;
  EXPECT_EQ(started.output, "zq_rvx_scanner started\n");
  // Probing: past its start-up, and with the signal subscription of its stop.
  ASSERT_TRUE(Eventually([&] { return !site_.Requests().empty(); }));
  EXPECT_TRUE(lockHeldElsewhere());
  const pid_t pid = daemonPid();
  ASSERT_GT(pid, 0);

  Ran status = runPiped({script_, "status"});
  EXPECT_TRUE(status.ok) << status.error;
  EXPECT_EQ(status.output, "zq_rvx_scanner is running\n");

  // The script waits while the daemon exists; this process reaps it meanwhile.
  std::string ended;
  std::thread reaper([&] { ended = reap(pid); });
  Ran stopped = runPiped({script_, "stop"});
  reaper.join();
  EXPECT_EQ(ended, "");
  EXPECT_TRUE(stopped.ok) << stopped.error;
  EXPECT_EQ(stopped.output, "zq_rvx_scanner stopped\n");
  EXPECT_FALSE(lockHeldElsewhere());
  EXPECT_FALSE(fs::exists(pidFile_));
  EXPECT_EQ(testsupport::ReadFile(logFile_), "");

  status = runPiped({script_, "status"});
  EXPECT_EQ(status.error, "exit status 3");
  EXPECT_EQ(status.output, "zq_rvx_scanner is stopped\n");
}

TEST_F(InitScriptTest, DaemonStartedInTheBackgroundStillStopsOnSigint) {
  // A shell starts background commands with SIGINT ignored; the daemon reads
  // it all the same, because it blocks the signal and waits for it.
  Ran started = runPiped({script_, "start"});
  ASSERT_TRUE(started.ok) << started.error;
  ASSERT_TRUE(Eventually([&] { return !site_.Requests().empty(); }));
  const pid_t pid = daemonPid();
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGINT);
  EXPECT_EQ(reap(pid), "");
  EXPECT_FALSE(lockHeldElsewhere());
}

}  // namespace
