/*
 * Decides where a probe may connect: loopback or unspecified addresses only when the listed URL's
 * addresses include one. A redirect needs each address allowed, then port 80 or 443, the origin's
 * name, or addresses all among the origin's.
 */
#include "probe/redirects.hpp"

#include "probe/hostsfile.hpp"

#include <algorithm>

namespace probe {

bool LocalAddressAllowed(const ListedOrigin& origin, const Address& address) {
  return !IsLoopbackOrUnspecified(address) || std::any_of(origin.addresses.begin(), origin.addresses.end(),
                                                          [](const Address& a) { return IsLoopbackOrUnspecified(a); });
}

bool RedirectAllowed(const ListedOrigin& origin, std::string_view host, std::string_view port,
                     std::span<const Address> addresses) {
  if (!std::all_of(addresses.begin(), addresses.end(),
                   [&](const Address& a) { return LocalAddressAllowed(origin, a); })) {
    return false;
  }
  if (port == "80" || port == "443") return true;
  if (CanonicalName(host) == origin.host) return true;
  // Another name for the listed URL's own addresses is the same host.
  return !addresses.empty() && std::all_of(addresses.begin(), addresses.end(), [&](const Address& a) {
    return std::find(origin.addresses.begin(), origin.addresses.end(), a) != origin.addresses.end();
  });
}

}  // namespace probe
