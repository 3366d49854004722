#include "collector/admission.hpp"

#include "util/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>

namespace collector {
namespace {

// Makes the file's entry in its directory durable: a new pins file must not
// vanish with the machine's power after a pin in it was relied on.
util::Expected<void> syncDirectoryOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return util::Unexpected(util::Error::FromErrno(errno, "open " + dir));
  const bool synced = ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!synced) return util::Unexpected(util::Error::FromErrno(err, "sync " + dir));
  return {};
}

}  // namespace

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
  // The cut line goes, or the next pin would be appended to it and lost.
  if (!rest.empty()) {
    if (::ftruncate(pinsFd_, static_cast<off_t>(content.size() - rest.size())) != 0 || ::fdatasync(pinsFd_) != 0) {
      return util::Unexpected(util::Error::FromErrno(errno, "truncate " + pinsPath_));
    }
  }
  return syncDirectoryOf(pinsPath_);
}

Admitted Admission::AdmitCertified(const std::string& serverId, const std::vector<std::string>& names) const {
  if (serverId == "unknown") return {false, "server_id is \"unknown\"", {}};
  if (std::find(names.begin(), names.end(), serverId) == names.end()) {
    std::string named;
    for (const auto& n : names) named += (named.empty() ? "" : ", ") + n;
    return {false, "client certificate is for " + (named.empty() ? "no name" : named) + ", not server " + serverId, {}};
  }
  const auto it = registry_.find(serverId);
  return {true, {}, it != registry_.end() && !it->second.timeZone.empty() ? it->second.timeZone : defaultZone_};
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
    // One appended line, synced before the upload that made it is taken: a
    // pin lost with the machine's power would let the next sender claim the
    // server. A line cut short is never read as a pin. One sync per server
    // in its life, so holding the lock through it costs only first uploads.
    const std::string line = serverId + "\t" + source.Text() + "\n";
    if (pinsFd_ < 0 || ::write(pinsFd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fdatasync(pinsFd_) != 0) {
      pins_.erase(it);
      return {false, "cannot pin server " + serverId, {}, true};
    }
    return {true, {}, zone};
  }
  if (it->second == source) return {true, {}, zone};
  return {false, "server " + serverId + " is pinned to " + it->second.Text() + ", not " + source.Text(), {}};
}

}  // namespace collector
