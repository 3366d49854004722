#pragma once

// The proxy settings of the environment, read as libcurl reads them, so the
// probe can tell before a transfer whether it connects to the site itself
// (and resolves its name) or hands it to a proxy.

#include <optional>
#include <string>
#include <string_view>

namespace probe {

// The proxy a request of `scheme` ("http" or "https") to `host` goes through:
// nothing when no_proxy (or NO_PROXY) exempts the host; else <scheme>_proxy
// (http_proxy in lower case only, as libcurl does), its upper-case form for
// https, then all_proxy or ALL_PROXY. An empty value means no proxy.
std::optional<std::string> ProxyFor(std::string_view scheme, std::string_view host);

// Whether the no_proxy list `list` exempts `host`: "*" exempts every host; an
// entry exempts the name itself and the names under it (a leading dot
// ignored), an address that is equal, or the addresses of an "address/bits"
// range. Entries are separated by commas or blanks.
bool NoProxyMatches(std::string_view list, std::string_view host);

}  // namespace probe
