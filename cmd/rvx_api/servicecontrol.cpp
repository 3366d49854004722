#include "rvx_api/servicecontrol.hpp"

#include "logger/cmdlog.hpp"
#include "logger/logger.hpp"
#include "util/process.hpp"
#include "vars/vars.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

namespace apicli {

util::Expected<void> runLogged(const util::Argv& argv, const util::Bounds& bounds) {
  RVX_TRY_ASSIGN(util::BoundedChild child, util::BoundedChild::Start(argv, util::Piped::OutAndErr, bounds));
  // The log is opened once the command runs: a command that cannot start
  // leaves the log alone, and one that has started is waited for even when
  // the log cannot be opened, since it may take effect all the same.
  auto opened = logger::CommandLogCopy::Open();
  if (!opened) (void)child.Finish([](util::Stream, std::string_view) {});
  RVX_TRY_ASSIGN(logger::CommandLogCopy copy, util::Traced(std::move(opened)));
  auto ran = child.Finish([&copy](util::Stream s, std::string_view chunk) { copy.Feed(s, chunk); });
  copy.Finish(ran ? std::nullopt : std::optional<std::string_view>(ran.error().Message()));
  RVX_TRY(util::Traced(std::move(ran)));
  return {};
}

util::Expected<void> runServiceCmd(std::string_view name, std::string_view action, std::chrono::milliseconds limit) {
  struct stat st {};
  // Only a probe that is known to be absent selects service; any other
  // failure of the look-up keeps systemctl.
  const bool absent = ::stat(vars::SystemctlProbePath.c_str(), &st) != 0 && errno == ENOENT;
  if (absent) return runLogged({"service", std::string(name), std::string(action)}, {limit, kMaxCommandOutput});
  return runLogged({"systemctl", std::string(action), std::string(name)}, {limit, kMaxCommandOutput});
}

util::Expected<void> runCronCmd(std::string_view option, std::chrono::milliseconds limit) {
  return runLogged({vars::CronInterpreterPath, vars::CronControlScriptPath, std::string(option)},
                   {limit, kMaxCommandOutput});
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

}  // namespace apicli
