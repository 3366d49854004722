#include "api/domains.hpp"

#include "util/process.hpp"
#include "vars/vars.hpp"

namespace api {

util::Expected<void> RunGetDomains() { return RunGetDomains(vars::GetDomainsScriptPath); }

util::Expected<void> RunGetDomains(const std::string& scriptPath) { return util::RunQuiet({scriptPath}); }

}  // namespace api
