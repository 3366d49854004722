#pragma once

// Network addresses as the probe handles them: IP-literal hosts, the
// link-local ranges it never connects to, and the text libcurl is given.

#include <array>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace probe {

struct Address {
  int family = 0;                         // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};  // network order; the first 4 for AF_INET

  bool operator==(const Address&) const = default;
};

// The address `host` spells ("192.0.2.1", "2001:db8::1", "[2001:db8::1]"), or
// nothing when `host` is a name.
std::optional<Address> ParseAddress(std::string_view host);

// The address of an AF_INET or AF_INET6 socket address, or nothing for any other family.
std::optional<Address> FromSockaddr(const sockaddr* sa);

// True for 169.254.0.0/16 and fe80::/10, also when an IPv6 address carries an
// IPv4 one (::ffff:169.254.x.x): a host's own metadata and neighbour services
// live there, never a hosted site.
bool IsLinkLocal(const Address& address);

// True for 127.0.0.0/8, 0.0.0.0/8, ::1 and ::, also in their IPv4-mapped and
// IPv4-compatible forms: connecting there reaches this host's own services.
bool IsLoopbackOrUnspecified(const Address& address);

// The address as libcurl takes it in a CURLOPT_RESOLVE entry: "192.0.2.1" or
// "[2001:db8::1]".
std::string ResolveEntryText(const Address& address);

}  // namespace probe
