#include "support/dnsd.hpp"

#include "support/jsonlines.hpp"
#include "vars/vars.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>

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

namespace {

// Whether UDP port 53 of `address` is free: false when another server holds
// it; nothing when this process may not bind it at all.
std::optional<bool> portFree(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  const int err = errno;
  ::close(fd);
  if (bound) return true;
  if (err == EADDRINUSE) return false;
  return std::nullopt;
}

}  // namespace

std::unique_ptr<NameServer> NameServer::OnFreeAddress(const std::map<std::string, NameAnswer>& zone) {
  std::unique_ptr<NameServer> server;
  for (int host = 1; host < 255; ++host) {
    const std::string address = "127.0.54." + std::to_string(host);
    const auto free = portFree(address);
    if (free == false) continue;
    server = std::make_unique<NameServer>(address, zone);
    // Not allowed to bind, or ahead of another test by a moment.
    if (server->Started() || !free) return server;
  }
  // Every one is held: this one does not start either.
  return server != nullptr ? std::move(server) : std::make_unique<NameServer>("127.0.54.1", zone);
}

std::vector<std::string> NameServer::Queries() const {
  std::vector<std::string> names;
  for (const auto& record : ReadJsonLines(log_)) names.push_back(record.value("name", ""));
  return names;
}

void NameServer::UseForProbes() const { WriteResolvConf(address_); }

void WriteResolvConf(const std::string& address) { WriteFile(vars::ResolvConfPath, "nameserver " + address + "\n"); }

}  // namespace testsupport
