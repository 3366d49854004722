#include "rvx_api/servicecontrol.hpp"

#include "logger/cmdlog.hpp"
#include "logger/logger.hpp"
#include "util/process.hpp"
#include "vars/vars.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>

namespace rvxapi {

namespace {

// Starts `argv` and copies its output into the command log until both
// streams end, or until the child has exited and a process it left behind
// keeps them open but silent.
util::Expected<void> runLogged(const util::Argv& argv) {
  RVX_TRY_ASSIGN(util::PipedChild child, util::SpawnPiped(argv));
  bool reaped = false;
  const auto exited = [&] {
    if (!reaped) {
      int status = 0;
      const pid_t got = ::waitpid(child.pid, &status, WNOHANG);
      reaped = got == child.pid || (got < 0 && errno == ECHILD);
    }
    return reaped;
  };
  auto copied = logger::LogCmdOutputToLogFile(std::move(child.out), std::move(child.err), exited);
  if (!reaped) {
    // Its exit status does not matter; a child that closed its streams but
    // keeps running is left to finish on its own.
    (void)util::WaitFor(child.pid, logger::kAfterExitLimit);
  }
  if (!copied) return util::Unexpected(util::Error::WithTrace(std::move(copied).error()));
  return {};
}

}  // namespace

util::Expected<void> runServiceCmd(std::string_view name, std::string_view action) {
  struct stat st {};
  // Only a probe that is known to be absent selects service; any other
  // failure of the look-up keeps systemctl.
  const bool absent = ::stat(vars::SystemctlProbePath.c_str(), &st) != 0 && errno == ENOENT;
  if (absent) return runLogged({"service", std::string(name), std::string(action)});
  return runLogged({"systemctl", std::string(action), std::string(name)});
}

util::Expected<void> runCronCmd(std::string_view option) {
  return runLogged({vars::CronInterpreterPath, vars::CronControlScriptPath, std::string(option)});
}

void startMonitoring() {
  if (auto done = runServiceCmd(kServiceName, "enable"); !done) logger::LogCommandErrorAndExit(done.error());
  if (auto done = runServiceCmd(kServiceName, "start"); !done) logger::LogCommandErrorAndExit(done.error());
  if (auto done = runCronCmd("-i"); !done) logger::LogCommandErrorAndExit(done.error());
}

void stopMonitoring() {
  if (auto done = runServiceCmd(kServiceName, "stop"); !done) logger::LogCommandErrorAndExit(done.error());
  if (auto done = runServiceCmd(kServiceName, "disable"); !done) logger::LogCommandErrorAndExit(done.error());
  if (auto done = runCronCmd("-d"); !done) logger::LogCommandErrorAndExit(done.error());
}

}  // namespace rvxapi
