#include "probe/addresses.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace probe {

std::optional<Address> ParseAddress(std::string_view host) {
  // Brackets are stripped only when both are present, so "[::1]" parses but "[::1" does not.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // inet_pton needs a NUL-terminated string, which a string_view need not be.
  const std::string text(host);
  Address a;
  // For IPv4, inet_pton writes only 4 bytes. The other 12 stay zero from Address's initialiser,
  // which keeps operator== meaningful.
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

namespace {

// The IPv4 address an IPv6 one carries in its IPv4-mapped (::ffff:a.b.c.d)
// or old IPv4-compatible (::a.b.c.d) form, as its first 4 bytes; nothing otherwise.
std::optional<std::array<unsigned char, 4>> carriedIpv4(const Address& address) {
  const auto& b = address.bytes;
  if (address.family != AF_INET6) return std::nullopt;
  const bool zeros = std::all_of(b.begin(), b.begin() + 10, [](unsigned char c) { return c == 0; });
  const bool mapped = zeros && b[10] == 0xff && b[11] == 0xff;
  const bool compatible = zeros && b[10] == 0 && b[11] == 0;
  if (!mapped && !compatible) return std::nullopt;
  return std::array<unsigned char, 4>{b[12], b[13], b[14], b[15]};
}

}  // namespace

bool IsLinkLocal(const Address& address) {
  const auto& b = address.bytes;
  if (address.family == AF_INET) return b[0] == 169 && b[1] == 254;
  if (address.family != AF_INET6) return false;
  // fe80::/10 means the first byte is 0xfe and the second byte's top two bits are 10. For example,
  // 0xfe 0xbf matches (0xbf & 0xc0 = 0x80), but 0xfe 0xc0 does not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;
  const auto v4 = carriedIpv4(address);
  return v4 && (*v4)[0] == 169 && (*v4)[1] == 254;
}

bool IsLoopbackOrUnspecified(const Address& address) {
  const auto& b = address.bytes;
  if (address.family == AF_INET) return b[0] == 127 || b[0] == 0;
  if (address.family != AF_INET6) return false;
  // :: and ::1 are IPv4-compatible forms of 0.0.0.0 and 0.0.0.1.
  const auto v4 = carriedIpv4(address);
  return v4 && ((*v4)[0] == 127 || (*v4)[0] == 0);
}

std::string ResolveEntryText(const Address& address) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(address.family, address.bytes.data(), text, sizeof text);
  // IPv6 text gets brackets so its own colons are not read as the separators between the entry's
  // fields.
  return address.family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
}

}  // namespace probe
