/*
 * Spawns the rvx_collector binary with a settings file and a log file, and judges readiness from
 * what it writes to that log. Start waits for a complete "listening on " line written after the
 * log's previous end and takes the port from it. Terminate and Kill signal the process and reap
 * it, and the destructor kills any process still running.
 */
#include "collector_e2e/collector_process.hpp"

#include "collector_e2e/spawnlogged.hpp"
#include "support/eventually.hpp"
#include "support/tempdir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>

extern char** environ;

namespace collectortest {
namespace {

// Returns the exit code of a normal exit, and -1 when a signal or anything else ended the child.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

CollectorProcess::~CollectorProcess() { Kill(); }

bool CollectorProcess::Start(const std::string& settingsPath, const std::string& logPath) {
  log_ = logPath;
  // The log is appended to across runs, so only output past its current size is searched.
  const std::size_t before = testsupport::ReadFile(logPath).size();
  pid_ = SpawnLogged({RVX_COLLECTOR_BINARY, "--config", settingsPath}, logPath);
  if (pid_ < 0) return false;
  const std::string marker = "listening on ";
  std::string line;
  bool exited = false;
  const bool up = testsupport::Eventually([&] {
                    int status = 0;
                    if (::waitpid(pid_, &status, WNOHANG) == pid_) exited = true;
                    const std::string out = testsupport::ReadFile(logPath).substr(before);
                    const auto at = out.find(marker);
                    if (exited) return true;
                    // Waiting for the newline keeps a half-written line from yielding a truncated
                    // port.
                    if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
                    line = out.substr(at, out.find('\n', at) - at);
                    return true;
                  }) &&
                  !exited;
  // The WNOHANG wait has already reaped the child, so pid_ is cleared.
  if (exited) pid_ = -1;
  if (!up) return false;
  // The port is what follows the last colon; for a line ending in [::1]:9443 this gives 9443.
  port_ = std::stoi(line.substr(line.rfind(':') + 1));
  return true;
}

int CollectorProcess::Terminate() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  const int status = reap(pid_);
  pid_ = -1;
  return status;
}

void CollectorProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  (void)reap(pid_);
  pid_ = -1;
}

}  // namespace collectortest
