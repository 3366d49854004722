#include "api/domains.hpp"

#include "util/process.hpp"
#include "vars/vars.hpp"

namespace api {

util::Expected<void> RunGetDomains(std::stop_token stop) {
  return RunGetDomains(vars::GetDomainsScriptPath, kGetDomainsLimit, std::move(stop));
}

util::Expected<void> RunGetDomains(const std::string& scriptPath, std::chrono::milliseconds limit,
                                   std::stop_token stop) {
  // Its output goes to /dev/null, so no output can reach the bound.
  return util::RunQuiet({scriptPath}, {limit, 0, std::move(stop)});
}

}  // namespace api
