#include "probe/routeout.hpp"

#include "util/fd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace probe {

namespace {

// Addresses of the documentation ranges: routed like any outside address
// (by a default route), never answered.
bool connects(int family) {
  const util::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return false;
  if (family == AF_INET) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
    return ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  }
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(9);
  ::inet_pton(AF_INET6, "2001:db8::1", &to.sin6_addr);
  return ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
}

}  // namespace

bool HasRouteOut() { return connects(AF_INET) || connects(AF_INET6); }

}  // namespace probe
