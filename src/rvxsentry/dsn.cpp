#include "rvxsentry/dsn.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace rvxsentry {

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allOf(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

bool isHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

bool isIpv6Char(char c) { return isHex(c) || c == ':' || c == '.'; }

bool isPathChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '/' || c == '.' || c == '-' ||
         c == '_' || c == '~';
}

bool validPort(std::string_view port) {
  if (!allOf(port, isDigit) || port.size() > 5) return false;
  int value = 0;
  std::from_chars(port.data(), port.data() + port.size(), value);
  return value >= 1 && value <= 65535;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::optional<Dsn> ParseDsn(std::string_view text) {
  Dsn dsn;
  dsn.text = std::string(text);

  const auto schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  dsn.scheme = lower(text.substr(0, schemeEnd));
  if (dsn.scheme != "http" && dsn.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(schemeEnd + 3);

  // The authority ends at the first "/", so an "@" inside the path is not a key.
  const auto authorityEnd = rest.find('/');
  if (authorityEnd == std::string_view::npos) return std::nullopt;
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view path = rest.substr(authorityEnd);

  const auto at = authority.find('@');
  if (at == std::string_view::npos || authority.find('@', at + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view userinfo = authority.substr(0, at);
  std::string_view hostport = authority.substr(at + 1);

  const auto colon = userinfo.find(':');
  std::string_view key = userinfo.substr(0, colon);
  if (key.size() != 32 || !allOf(key, isHex)) return std::nullopt;
  dsn.publicKey = std::string(key);
  if (colon != std::string_view::npos) {
    std::string_view secret = userinfo.substr(colon + 1);
    if (!secret.empty() && !allOf(secret, isHex)) return std::nullopt;
    dsn.secretKey = std::string(secret);
  }

  std::string_view host;
  std::string_view port;
  if (!hostport.empty() && hostport.front() == '[') {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!allOf(hostport.substr(1, close - 1), isIpv6Char)) return std::nullopt;
    host = hostport.substr(0, close + 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (!validPort(port)) return std::nullopt;
    }
  } else {
    const auto portColon = hostport.find(':');
    host = hostport.substr(0, portColon);
    if (!allOf(host, isHostChar)) return std::nullopt;
    if (portColon != std::string_view::npos) {
      port = hostport.substr(portColon + 1);
      if (!validPort(port)) return std::nullopt;
    }
  }
  dsn.host = std::string(host);
  dsn.port = std::string(port);

  // path is "/" [prefix "/"] project; a query, fragment or blank is refused.
  if (!std::all_of(path.begin(), path.end(), isPathChar)) return std::nullopt;
  const auto lastSlash = path.rfind('/');
  std::string_view project = path.substr(lastSlash + 1);
  if (!allOf(project, isDigit)) return std::nullopt;
  std::string_view prefix = path.substr(0, lastSlash);
  if (prefix.find("//") != std::string_view::npos || (!prefix.empty() && prefix.back() == '/')) {
    return std::nullopt;
  }
  dsn.projectId = std::string(project);
  dsn.path = std::string(prefix);
  return dsn;
}

std::string Dsn::EnvelopeUrl() const {
  std::string url = scheme + "://" + host;
  if (!port.empty()) url += ":" + port;
  url += path + "/api/" + projectId + "/envelope/";
  return url;
}

std::string Dsn::AuthHeader(std::string_view client) const {
  std::string header = "Sentry sentry_version=7, sentry_client=" + std::string(client) +
                       ", sentry_key=" + publicKey;
  if (!secretKey.empty()) header += ", sentry_secret=" + secretKey;
  return header;
}

}  // namespace rvxsentry
