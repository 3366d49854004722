#pragma once

// Whether this host has a way out at all, asked of its routing table.

namespace probe {

// True when the routing table has a route (and a source address) towards
// addresses outside this host for IPv4 or IPv6. Asked by connecting a UDP
// socket, which sends nothing: a probe that found no route to its site's
// address is the site's failure only while the host itself has a way out.
bool HasRouteOut();

}  // namespace probe
