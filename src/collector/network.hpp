#pragma once

// Source addresses and the networks they are allowed from.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace collector {

// An IPv4 or IPv6 address; IPv4 is kept in its IPv6-mapped form so a client
// reaching a dual-stack listener matches the IPv4 networks written for it.
struct Address {
  std::array<std::uint8_t, 16> bytes{};

  // The usual text form: dotted IPv4 for mapped addresses, IPv6 otherwise.
  std::string Text() const;
  friend bool operator==(const Address&, const Address&) = default;
};

// `text` as an address, or nothing when it is not one.
std::optional<Address> ParseAddress(std::string_view text);

// `sockaddr` (an AF_INET or AF_INET6 socket address) as an address.
std::optional<Address> FromSockaddr(const void* sockaddr);

struct Network {
  Address base;
  int prefixBits = 128;  // in the mapped form: an IPv4 /24 is 120

  bool Contains(const Address& a) const;
};

// "ADDRESS" or "ADDRESS/BITS" as a network, or nothing when malformed.
std::optional<Network> ParseNetwork(std::string_view text);

}  // namespace collector
