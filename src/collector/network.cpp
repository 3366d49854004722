/*
 * Parses, prints and matches IP addresses, holding IPv4 in the IPv6-mapped form ::ffff:a.b.c.d so
 * one 16-byte comparison serves both families. ParseNetwork shifts an IPv4 prefix length by 96 so
 * that Contains can compare the leading prefixBits bits of any two addresses alike.
 */
#include "collector/network.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace collector {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(const Address& a) { return std::memcmp(a.bytes.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0; }

Address mapped(const in_addr& v4) {
  Address a;
  std::memcpy(a.bytes.data(), kMappedPrefix.data(), kMappedPrefix.size());
  std::memcpy(a.bytes.data() + 12, &v4, 4);
  return a;
}

}  // namespace

std::string Address::Text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (isMapped(*this)) {
    inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<Address> ParseAddress(std::string_view text) {
  const std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return mapped(v4);
  Address a;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::optional<Address> FromSockaddr(const void* sockaddr) {
  sa_family_t family = 0;
  // The family is copied out rather than read through a cast, and the full sockaddr_in or
  // sockaddr_in6 is copied afterwards, so `sockaddr` must point to at least that many bytes.
  std::memcpy(&family, sockaddr, sizeof family);
  if (family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, sockaddr, sizeof in);
    return mapped(in.sin_addr);
  }
  if (family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sockaddr, sizeof in6);
    Address a;
    std::memcpy(a.bytes.data(), &in6.sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

bool Network::Contains(const Address& a) const {
  int bits = prefixBits;
  // Compares whole bytes, then one masked partial byte: prefixBits 122 (an IPv4 /26) checks bytes
  // 0 to 14 fully and byte 15 under mask 0xC0.
  for (std::size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const int take = bits >= 8 ? 8 : bits;
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - take));
    if ((a.bytes[i] & mask) != (base.bytes[i] & mask)) return false;
  }
  return true;
}

std::optional<Network> ParseNetwork(std::string_view text) {
  const auto slash = text.find('/');
  const auto base = ParseAddress(text.substr(0, slash));
  if (!base) return std::nullopt;
  const int width = isMapped(*base) ? 32 : 128;
  int bits = width;
  if (slash != std::string_view::npos) {
    const auto digits = text.substr(slash + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    // Rejects an empty or non-numeric length, trailing characters, and lengths past the family's
    // width, such as /33 on IPv4.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || bits < 0 || bits > width) {
      return std::nullopt;
    }
  }
  return Network{*base, bits + (128 - width)};
}

}  // namespace collector
