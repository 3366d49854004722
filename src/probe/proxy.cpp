/*
 * Decides from the environment whether a request goes through a proxy. ProxyFor first asks
 * NoProxyMatches whether no_proxy or NO_PROXY exempts the host, then picks the scheme's variable
 * and falls back to all_proxy. NoProxyMatches splits the list on commas and blanks. An address
 * host is tested against each entry as a range with inRange; a name host matches an entry equal to
 * it or ending it after a dot.
 */
#include "probe/proxy.hpp"

#include "probe/addresses.hpp"
#include "probe/hostsfile.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace probe {

namespace {

bool inRange(const Address& host, std::string_view range) {
  const std::size_t slash = range.find('/');
  const auto net = ParseAddress(range.substr(0, slash));
  if (!net || net->family != host.family) return false;
  const int width = host.family == AF_INET ? 32 : 128;
  int bits = width;
  if (slash != std::string_view::npos) {
    const std::string_view b = range.substr(slash + 1);
    // A prefix length that is not a number, or is outside 0..width, makes the entry match nothing.
    if (std::from_chars(b.data(), b.data() + b.size(), bits).ec != std::errc() || bits < 0 || bits > width)
      return false;
  }
  for (int i = 0; i < bits; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((host.bytes[i / 8] & mask) != (net->bytes[i / 8] & mask)) return false;
  }
  return true;
}

}  // namespace

bool NoProxyMatches(std::string_view list, std::string_view host) {
  if (list == "*") return true;
  const auto address = ParseAddress(host);
  const std::string name = CanonicalName(host);
  std::size_t pos = 0;
  while (pos < list.size()) {
    // pos then moves past the separator, so doubled separators give empty entries, which are
    // skipped.
    const std::size_t end = std::min(list.find_first_of(", \t", pos), list.size());
    std::string_view entry = list.substr(pos, end - pos);
    pos = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (address) {
      if (inRange(*address, entry)) return true;
      continue;
    }
    if (entry.starts_with('.')) entry.remove_prefix(1);
    const std::string suffix = CanonicalName(entry);
    if (suffix.empty()) continue;
    if (name == suffix) return true;
    // For "a.example.com" and suffix "example.com", the character before the suffix is '.', so it
    // matches; "badexample.com" does not.
    if (name.size() > suffix.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::optional<std::string> ProxyFor(std::string_view scheme, std::string_view host) {
  const char* noProxy = std::getenv("no_proxy");
  if (noProxy == nullptr) noProxy = std::getenv("NO_PROXY");
  if (noProxy != nullptr && NoProxyMatches(noProxy, host)) return std::nullopt;
  const char* proxy = nullptr;
  if (scheme == "https") {
    proxy = std::getenv("https_proxy");
    if (proxy == nullptr) proxy = std::getenv("HTTPS_PROXY");
  } else {
    // Never HTTP_PROXY: a CGI program's environment carries the request's
    // own "Proxy:" header under that name.
    proxy = std::getenv("http_proxy");
  }
  if (proxy == nullptr) proxy = std::getenv("all_proxy");
  if (proxy == nullptr) proxy = std::getenv("ALL_PROXY");
  // A set but empty variable means no proxy.
  if (proxy == nullptr || *proxy == '\0') return std::nullopt;
  return std::string(proxy);
}

}  // namespace probe
