#include "support/dnsd.hpp"

#include "support/jsonlines.hpp"
#include "vars/vars.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace testsupport {

NameServer::NameServer(std::string address, const std::map<std::string, NameAnswer>& zone)
    : address_(std::move(address)), log_(dir_.File("queries.jsonl")) {
  nlohmann::json rules = nlohmann::json::object();
  for (const auto& [name, answer] : zone) {
    nlohmann::json rule = {{"a", answer.a}, {"aaaa", answer.aaaa}, {"delay_ms", answer.delayMs}};
    if (!answer.rcode.empty()) rule["rcode"] = answer.rcode;
    if (answer.never) rule["never"] = true;
    rules[name] = rule;
  }
  const std::string zoneFile = dir_.File("zone.json");
  WriteFile(zoneFile, rules.dump());
  // Debian's own interpreter when present: a version manager's shim on PATH can take seconds to start.
  child_ = std::make_unique<Child>(
      std::vector<std::string>{::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3",
                               std::string(RVX_SOURCE_DIR) + "/tests/support/dnsd.py", "--zone", zoneFile, "--log",
                               log_, "--address", address_, "--port", "53"});
  started_ = child_->FirstLine() == "ready 53";
}

std::vector<std::string> NameServer::Queries() const {
  std::vector<std::string> names;
  for (const auto& record : ReadJsonLines(log_)) names.push_back(record.value("name", ""));
  return names;
}

void NameServer::UseForProbes() const { WriteResolvConf(address_); }

void WriteResolvConf(const std::string& address) { WriteFile(vars::ResolvConfPath, "nameserver " + address + "\n"); }

}  // namespace testsupport
