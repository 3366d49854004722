#pragma once

// Where a probe's redirects may lead. A tenant controls its site's answers,
// and the daemon runs as root beside services that trust loopback: a
// redirect may reach this host's own addresses only when the listed URL
// itself does, and another host's ports other than 80 and 443 not at all.

#include "probe/addresses.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace probe {

// What the listed URL (the probe's first hop) reached.
struct ListedOrigin {
  std::string host;                // its host, as CanonicalName writes it
  std::vector<Address> addresses;  // the address it spells or resolved to; none through a proxy
};

// True when a redirect hop to `host` (as libcurl writes it) and `port`, whose
// addresses are `addresses` (none through a proxy), may be followed from `origin`.
bool RedirectAllowed(const ListedOrigin& origin, std::string_view host, std::string_view port,
                     std::span<const Address> addresses);

// True when the probe of `origin` may connect to `address` at all: a
// loopback or unspecified address only when the listed URL has one.
bool LocalAddressAllowed(const ListedOrigin& origin, const Address& address);

}  // namespace probe
