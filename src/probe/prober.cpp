#include "probe/prober.hpp"

#include "probe/requests.hpp"
#include "vars/vars.hpp"

namespace probe {

ProberParts ProcessParts(util::ErrorReporter& reporter) {
  // Never destroyed: the transport's thread runs until the process ends, and
  // workers of a run may still hold slots of the budget at exit.
  static Transport* const transport = new Transport(vars::ResolvConfPath, util::SystemClock());
  static HostsFile* const hosts = new HostsFile(vars::HostsPath);
  static ProbeBudget* const budget = [] {
    auto* b = new ProbeBudget;
    b->Refresh();
    return b;
  }();
  return ProberParts{*transport, *hosts, util::SystemClock(), *budget, reporter, std::nullopt};
}

util::Expected<Probe> Prober::Check(const std::string& url, std::chrono::nanoseconds timeout) const {
  const ProbeBudget::Slot slot = parts_.budget.Acquire();
  return makeRequest(parts_, url, timeout);
}

}  // namespace probe
