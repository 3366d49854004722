/*
 * Turns a URL's host into the addresses to connect to. IP literals, localhost names and hosts-file
 * entries are settled locally, and only other names go to the transport's DNS look-up. Every path
 * but the loopback one ends in the link-local filter.
 */
#include "probe/names.hpp"

#include <algorithm>

namespace probe {

namespace {

bool isLocalhost(const std::string& name) { return name == "localhost" || name.ends_with(".localhost"); }

Lookup found(std::vector<Address> addresses) {
  Lookup lookup;
  lookup.status = LookupStatus::Found;
  lookup.addresses = std::move(addresses);
  return lookup;
}

// Only a successful look-up is filtered; any other status passes through with its detail.
Lookup withoutLinkLocal(Lookup lookup) {
  if (lookup.status != LookupStatus::Found) return lookup;
  std::erase_if(lookup.addresses, IsLinkLocal);
  if (lookup.addresses.empty()) {
    lookup.status = LookupStatus::LinkLocalOnly;
    lookup.detail = "only link-local addresses";
  }
  return lookup;
}

}  // namespace

util::Expected<Lookup> ResolveHost(Transport& transport, HostsFile& hosts, std::string_view host,
                                   std::chrono::nanoseconds timeout) {
  if (auto literal = ParseAddress(host)) return withoutLinkLocal(found({*literal}));
  // Comparing the canonical form makes "LocalHost." count as localhost, and matches the hosts
  // table's keys.
  const std::string name = CanonicalName(host);
  if (isLocalhost(name)) {
    // Reserved for the loopback interface; IPv4 first, where local sites listen.
    return found({*ParseAddress("127.0.0.1"), *ParseAddress("::1")});
  }
  if (auto listed = hosts.Find(name); !listed.empty()) return withoutLinkLocal(found(std::move(listed)));
  RVX_TRY_ASSIGN(Lookup lookup, transport.Resolve(name, timeout));
  return withoutLinkLocal(std::move(lookup));
}

}  // namespace probe
