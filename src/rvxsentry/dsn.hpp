#pragma once

// The address of an error-tracking project: where events go and the key that
// authenticates them.

#include <optional>
#include <string>
#include <string_view>

namespace rvxsentry {

struct Dsn {
  std::string scheme;     // "http" or "https"
  std::string publicKey;  // 32 hexadecimal digits
  std::string secretKey;  // empty unless the DSN carries one
  std::string host;       // a name, an IPv4 address or a bracketed IPv6 address
  std::string port;       // empty when the scheme's default applies
  std::string path;       // "" or "/prefix" in front of "/api/"
  std::string projectId;  // decimal digits
  std::string text;       // the DSN as given

  // The envelope endpoint: <scheme>://<host>[:<port>]<path>/api/<project>/envelope/.
  std::string EnvelopeUrl() const;
  // The value of the X-Sentry-Auth header for `client` ("name/version").
  std::string AuthHeader(std::string_view client) const;
};

// Parses "<scheme>://<key>[:<secret>]@<host>[:<port>][/<path>]/<project>".
// No value when the text is not such a DSN (wrong scheme, a key that is not 32
// hex digits, no host, a bad port, a non-numeric project, a query, blanks).
std::optional<Dsn> ParseDsn(std::string_view text);

}  // namespace rvxsentry
