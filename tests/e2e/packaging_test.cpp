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

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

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
  auto drained = util::DrainPiped(
      *child, [&](util::Stream, std::string_view chunk) { ran.output += chunk; },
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

// The sandbox leaves the scanner little: systemd's own rating of the unit.
TEST(ServiceUnitTest, SandboxRatesExposureBelowFive) {
  if (!fs::exists("/usr/bin/systemd-analyze") && !fs::exists("/bin/systemd-analyze")) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  Ran ran = runPiped(
      {"systemd-analyze", "security", "--offline=true", "--no-pager", RVX_PACKAGING_DIR "/zq_rvx_scanner.service"});
  ASSERT_TRUE(ran.ok) << ran.error << "\n" << ran.output;
  const std::string mark = "Overall exposure level for zq_rvx_scanner.service: ";
  const auto at = ran.output.find(mark);
  ASSERT_NE(at, std::string::npos) << ran.output;
  const double exposure = std::stod(ran.output.substr(at + mark.size()));
  EXPECT_LT(exposure, 5.0) << ran.output;
}

// What the sandbox makes writable must exist before systemd sets it up:
// tmpfiles creates the lock (mode 0600, as the daemon would) and the data
// directory, at the paths the unit names.
TEST(ServiceUnitTest, TmpfilesCreateWhatTheSandboxMakesWritable) {
  if (!fs::exists("/usr/bin/systemd-tmpfiles") && !fs::exists("/bin/systemd-tmpfiles")) {
    GTEST_SKIP() << "systemd-tmpfiles is not installed";
  }
  const std::string unit = testsupport::ReadFile(RVX_PACKAGING_DIR "/zq_rvx_scanner.service");
  EXPECT_NE(unit.find("\nReadWritePaths=/run/rvx.lock\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nReadWritePaths=/var/hvq/rvx\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nExecStartPre=+systemd-tmpfiles --create zq_rvx.conf\n"), std::string::npos) << unit;

  testsupport::TempDir root;
  Ran ran = runPiped(
      {"systemd-tmpfiles", "--create", "--root=" + root.Path().string(), RVX_PACKAGING_DIR "/zq_rvx.tmpfiles"});
  ASSERT_TRUE(ran.ok) << ran.error << "\n" << ran.output;
  EXPECT_EQ(ran.output, "");
  const auto lock = fs::status(root.File("run/rvx.lock"));
  EXPECT_EQ(lock.type(), fs::file_type::regular);
  EXPECT_EQ(lock.permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(root.File("var/hvq/rvx")).type(), fs::file_type::directory);
  // The stores hold every tenant's sites: root's alone, also those the daemon makes.
  EXPECT_EQ(fs::status(root.File("var/hvq/rvx")).permissions(), fs::perms(0700));
  EXPECT_NE(unit.find("\nUMask=0077\n"), std::string::npos) << unit;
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
    script = replaceSetting(script, "LOCKFILE=", vars::LockPath);
    script = replaceSetting(script, "DATADIR=", vars::DataDir);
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

// A process that is not the scanner: what a stale PID file names after the
// number has been given to another program.
class Bystander {
 public:
  Bystander() {
    char sleep[] = "sleep";
    char seconds[] = "60";
    char* argv[] = {sleep, seconds, nullptr};
    if (::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Bystander() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t Pid() const { return pid_; }
  // True while it runs, neither signalled nor ended.
  bool Untouched() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

TEST_F(InitScriptTest, StalePidFileOfAnotherProcessIsNeverSignalled) {
  Bystander other;
  ASSERT_GT(other.Pid(), 0);
  testsupport::WriteFile(pidFile_, std::to_string(other.Pid()) + "\n");

  Ran status = runPiped({script_, "status"});
  EXPECT_EQ(status.error, "exit status 3");
  EXPECT_EQ(status.output, "zq_rvx_scanner is stopped\n");
  Ran stopped = runPiped({script_, "stop"});
  EXPECT_TRUE(stopped.ok) << stopped.error;
  EXPECT_EQ(stopped.output, "zq_rvx_scanner is not running\n");
  EXPECT_FALSE(fs::exists(pidFile_));
  EXPECT_TRUE(other.Untouched());

  // Started over the stale file, the daemon's own PID replaces it; stopping
  // then ends the daemon and leaves the other process alone.
  testsupport::WriteFile(pidFile_, std::to_string(other.Pid()) + "\n");
  Ran started = runPiped({script_, "start"});
  ASSERT_TRUE(started.ok) << started.error << "\n" << started.output;
  EXPECT_EQ(started.output, "zq_rvx_scanner started\n");
  const pid_t pid = daemonPid();
  ASSERT_GT(pid, 0);
  EXPECT_NE(pid, other.Pid());
  EXPECT_TRUE(lockHeldElsewhere());
  std::string ended;
  std::thread reaper([&] { ended = reap(pid); });
  stopped = runPiped({script_, "stop"});
  reaper.join();
  EXPECT_EQ(ended, "");
  EXPECT_EQ(stopped.output, "zq_rvx_scanner stopped\n");
  EXPECT_TRUE(other.Untouched());
}

TEST_F(InitScriptTest, InstanceThatEndsAtOnceLeavesNoPidFile) {
  // Another holder of the lock (this test): the started daemon ends at once
  // with status 0, and the script must not record it.
  auto held = util::FileLock::TryAcquire(vars::LockPath);
  ASSERT_TRUE(held && !held->Busy());
  Ran started = runPiped({script_, "start"}, 60s);
  EXPECT_EQ(started.error, "exit status 1");
  EXPECT_EQ(started.output, "zq_rvx_scanner ended at once; see " + logFile_ + "\n");
  EXPECT_FALSE(fs::exists(pidFile_));
  Ran stopped = runPiped({script_, "stop"});
  EXPECT_EQ(stopped.output, "zq_rvx_scanner is not running\n");
}

TEST_F(InitScriptTest, StartFailsWithTheScannersStatusAndReasonWhenItsStartUpFails) {
  testsupport::WriteFile(dir_.File("fail"), "OSError: [Errno 28] No space left on device\n");
  Ran started = runPiped({script_, "start"}, 60s);
  EXPECT_EQ(started.error, "exit status 1");
  EXPECT_EQ(started.output, "zq_rvx_scanner failed to start (exit status 1): ERROR: Init error - the URL-list script " +
                                vars::GetDomainsScriptPath +
                                " failed: exit status 1: OSError: [Errno 28] No space left on device\n");
  EXPECT_FALSE(fs::exists(pidFile_));
  EXPECT_FALSE(lockHeldElsewhere());
}

TEST_F(InitScriptTest, FindsTheRunningScannerByItsLockWithoutAPidFile) {
  Ran started = runPiped({script_, "start"});
  ASSERT_TRUE(started.ok) << started.error;
  const pid_t pid = daemonPid();
  ASSERT_GT(pid, 0);
  fs::remove(pidFile_);

  // A second start neither starts another daemon nor loses the first.
  started = runPiped({script_, "start"});
  EXPECT_TRUE(started.ok) << started.error;
  EXPECT_EQ(started.output, "zq_rvx_scanner is already running\n");
  EXPECT_EQ(daemonPid(), pid);

  fs::remove(pidFile_);
  Ran status = runPiped({script_, "status"});
  EXPECT_TRUE(status.ok) << status.error;
  EXPECT_EQ(status.output, "zq_rvx_scanner is running\n");
  std::string ended;
  std::thread reaper([&] { ended = reap(pid); });
  Ran stopped = runPiped({script_, "stop"});
  reaper.join();
  EXPECT_EQ(ended, "");
  EXPECT_EQ(stopped.output, "zq_rvx_scanner stopped\n");
  EXPECT_FALSE(lockHeldElsewhere());
}

// The open flags of descriptor `fd` of process `pid`, as /proc shows them.
int openFlags(pid_t pid, int fd) {
  std::istringstream info(testsupport::ReadFile("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd)));
  for (std::string line; std::getline(info, line);) {
    if (line.starts_with("flags:")) return static_cast<int>(std::stol(line.substr(6), nullptr, 8));
  }
  return -1;
}

TEST_F(InitScriptTest, LogIsWrittenWithoutFollowingALinkPlantedAtItAndLogrotateRotatesIt) {
  // A start-up that fails writes its reason into the log.
  testsupport::WriteFile(dir_.File("fail"), "disk trouble\n");
  const std::string failed =
      "zq_rvx_scanner failed to start (exit status 1): ERROR: Init error - the URL-list script " +
      vars::GetDomainsScriptPath + " failed: exit status 1: disk trouble\n";
  const std::string target = dir_.File("planted-target");
  std::string logged;
  for (const bool targetExists : {true, false}) {
    SCOPED_TRACE(targetExists ? "link to a file" : "link to no file");
    fs::remove(target);
    if (targetExists) testsupport::WriteFile(target, "someone else's file\n");
    fs::remove(logFile_);
    fs::create_symlink(target, logFile_);
    Ran started = runPiped({script_, "start"}, 60s);
    EXPECT_EQ(started.error, "exit status 1");
    EXPECT_EQ(started.output, logFile_ + " was not a plain file; it is replaced by a new log\n" + failed);
    EXPECT_EQ(fs::exists(target), targetExists);
    if (targetExists) {
      EXPECT_EQ(testsupport::ReadFile(target), "someone else's file\n");
    }
    EXPECT_EQ(fs::symlink_status(logFile_).type(), fs::file_type::regular);
    EXPECT_EQ(fs::status(logFile_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    logged = testsupport::ReadFile(logFile_);
    EXPECT_TRUE(logged.ends_with("disk trouble\n")) << logged;
  }

  // A start over a plain log keeps its lines, and the daemon appends, so a
  // rotation that truncates the file in place leaves it no hole to fill.
  fs::remove(dir_.File("fail"));
  Ran started = runPiped({script_, "start"});
  ASSERT_TRUE(started.ok) << started.error << "\n" << started.output;
  const pid_t pid = daemonPid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(testsupport::ReadFile(logFile_), logged);
  EXPECT_NE(openFlags(pid, STDOUT_FILENO) & O_APPEND, 0);

  if (::access("/usr/sbin/logrotate", X_OK) == 0) {
    std::string conf = testsupport::ReadFile(RVX_PACKAGING_SOURCE_DIR "/zq_rvx.logrotate");
    const std::string prefix = vars::kRootPrefix;
    for (std::size_t at = 0; (at = conf.find("/var/log/", at)) != std::string::npos; at += prefix.size() + 1)
      conf.insert(at, prefix);
    testsupport::WriteFile(dir_.File("logrotate.conf"), conf);
    Ran rotated =
        runPiped({"/usr/sbin/logrotate", "-f", "-s", dir_.File("logrotate.state"), dir_.File("logrotate.conf")});
    EXPECT_TRUE(rotated.ok) << rotated.error << "\n" << rotated.output;
    EXPECT_EQ(testsupport::ReadFile(logFile_ + ".1"), logged);
    EXPECT_EQ(testsupport::ReadFile(logFile_), "");
  }

  std::string ended;
  std::thread reaper([&] { ended = reap(pid); });
  Ran stopped = runPiped({script_, "stop"});
  reaper.join();
  EXPECT_EQ(ended, "");
}

}  // namespace
