#include "collector/admission.hpp"

#include "util/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace collector {

Admission::Admission(const Settings& settings, std::string pinsPath)
    : allow_(settings.allow),
      defaultZone_(settings.timeZone),
      pinFirstSeen_(settings.pinFirstSeen),
      pinsPath_(std::move(pinsPath)) {
  for (const auto& s : settings.servers) registry_.emplace(s.id, s);
}

Admission::~Admission() {
  if (pinsFd_ >= 0) ::close(pinsFd_);
}

util::Expected<void> Admission::Open() {
  const int fd = ::open(pinsPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return util::Unexpected(util::Error::FromErrno(errno, "open " + pinsPath_));
  pinsFd_ = fd;
  RVX_TRY_ASSIGN(const std::string content, util::ReadWholeFile(pinsPath_));
  std::string_view rest = content;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // A last line without its line break was cut by a crash: not a pin.
    if (nl == std::string_view::npos) break;
    const auto line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const auto address = ParseAddress(line.substr(tab + 1));
    if (address) pins_.emplace(std::string(line.substr(0, tab)), *address);
  }
  return {};
}

bool Admission::SourceAllowed(const Address& source) const {
  if (allow_.empty()) return true;
  for (const auto& net : allow_) {
    if (net.Contains(source)) return true;
  }
  return false;
}

Admitted Admission::Admit(const std::string& serverId, const Address& source) {
  if (serverId == "unknown") return {false, "server_id is \"unknown\"", {}};
  std::string zone = defaultZone_;
  if (const auto it = registry_.find(serverId); it != registry_.end()) {
    if (!it->second.timeZone.empty()) zone = it->second.timeZone;
    if (!it->second.addresses.empty()) {
      for (const auto& net : it->second.addresses) {
        if (net.Contains(source)) return {true, {}, zone};
      }
      return {false, "server " + serverId + " is not registered at " + source.Text(), {}};
    }
  }
  if (!pinFirstSeen_) {
    if (registry_.contains(serverId)) return {true, {}, zone};
    return {false, "server " + serverId + " is not registered", {}};
  }
  const std::lock_guard lock(mu_);
  const auto [it, pinned] = pins_.emplace(serverId, source);
  if (pinned) {
    // Not synced: a pin lost with the machine's power is made again by the
    // server's next upload, and a crash of the collector alone keeps it.
    const std::string line = serverId + "\t" + source.Text() + "\n";
    if (pinsFd_ < 0 || ::write(pinsFd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      pins_.erase(it);
      return {false, "cannot pin server " + serverId, {}};
    }
    return {true, {}, zone};
  }
  if (it->second == source) return {true, {}, zone};
  return {false, "server " + serverId + " is pinned to " + it->second.Text() + ", not " + source.Text(), {}};
}

}  // namespace collector
