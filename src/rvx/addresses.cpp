/*
 * Turns IP address text or a socket address into an Address (its family plus raw bytes), tests an
 * Address for link-local ranges, and formats it back to text. ParseAddress and FromSockaddr build
 * Address values; IsLinkLocal and ResolveEntryText read them.
 */
#include "rvx/addresses.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace rvx {

std::optional<Address> ParseAddress(std::string_view host) {
  // Strips one pair of brackets, so "[::1]" parses as IPv6; a lone "[" is kept and makes the parse
  // fail.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string text(host);
  Address a;
  // IPv4 is tried first; the family is set only after a parse succeeds.
  if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (::inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

std::optional<Address> FromSockaddr(const sockaddr* sa) {
  Address a;
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    a.family = AF_INET;
    std::memcpy(a.bytes.data(), &in->sin_addr, 4);
    return a;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.family = AF_INET6;
    std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

bool IsLinkLocal(const Address& address) {
  const auto& b = address.bytes;
  if (address.family == AF_INET) return b[0] == 169 && b[1] == 254;
  if (address.family != AF_INET6) return false;
  // fe80::/10: 0xfe followed by a byte whose top two bits are 10, so fe80 through febf.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;
  // IPv4-mapped (::ffff:a.b.c.d) and the old IPv4-compatible (::a.b.c.d) forms.
  const bool zeros = std::all_of(b.begin(), b.begin() + 10, [](unsigned char c) { return c == 0; });
  const bool mapped = zeros && b[10] == 0xff && b[11] == 0xff;
  const bool compatible = zeros && b[10] == 0 && b[11] == 0;
  return (mapped || compatible) && b[12] == 169 && b[13] == 254;
}

std::string ResolveEntryText(const Address& address) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(address.family, address.bytes.data(), text, sizeof text);
  // IPv6 text is wrapped in brackets, so "::1" becomes "[::1]".
  return address.family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
}

}  // namespace rvx
