#pragma once

// Where a probe's host name leads: the rules a hosting administrator expects
// of the system resolver, answered without ever blocking the transport.

#include "probe/hostsfile.hpp"
#include "probe/resolver.hpp"
#include "probe/transport.hpp"
#include "util/error.hpp"

#include <chrono>
#include <string_view>

namespace probe {

// The addresses to connect to for `host` (as a URL gives it; IPv6 literals in
// brackets), tried in order:
// - an IP literal is itself;
// - "localhost" and the names under it are 127.0.0.1 and ::1, asking nobody;
// - a name in `hosts` has the addresses given there;
// - any other name is looked up in DNS through `transport` within `timeout`.
// Link-local addresses are dropped; when nothing else is left the status is
// LinkLocalOnly. The error is a fault of this host (see Resolver::Done).
util::Expected<Lookup> ResolveHost(Transport& transport, HostsFile& hosts, std::string_view host,
                                   std::chrono::nanoseconds timeout);

}  // namespace probe
