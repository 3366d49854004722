#include "rvx_api/servicecontrol.hpp"

#include "logger/cmdlog.hpp"
#include "logger/logger.hpp"
#include "util/process.hpp"
#include "vars/vars.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace rvxapi {

namespace {

// Starts `argv` and copies its output into the command log until it has
// exited and its output has ended (or a process it left behind keeps the
// pipes open but silent), within `limit`.
util::Expected<void> runLogged(const util::Argv& argv, std::chrono::milliseconds limit) {
  RVX_TRY_ASSIGN(util::BoundedChild child,
                 util::BoundedChild::Start(argv, util::Piped::OutAndErr, {limit, kMaxCommandOutput}));
  return util::Traced(logger::LogChildOutput(std::move(child)));
}

}  // namespace

util::Expected<void> runServiceCmd(std::string_view name, std::string_view action, std::chrono::milliseconds limit) {
  struct stat st {};
  // Only a probe that is known to be absent selects service; any other
  // failure of the look-up keeps systemctl.
  const bool absent = ::stat(vars::SystemctlProbePath.c_str(), &st) != 0 && errno == ENOENT;
  if (absent) return runLogged({"service", std::string(name), std::string(action)}, limit);
  return runLogged({"systemctl", std::string(action), std::string(name)}, limit);
}

util::Expected<void> runCronCmd(std::string_view option, std::chrono::milliseconds limit) {
  return runLogged({vars::CronInterpreterPath, vars::CronControlScriptPath, std::string(option)}, limit);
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
