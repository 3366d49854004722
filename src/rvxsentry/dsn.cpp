#include "rvxsentry/dsn.hpp"

#include "util/curl.hpp"

#include <algorithm>
#include <cctype>

namespace rvxsentry {

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allOf(std::string_view s, bool (*pred)(char)) { return !s.empty() && std::all_of(s.begin(), s.end(), pred); }

bool isHostChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_'; }

bool isPathChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '/' || c == '.' || c == '-' || c == '_' || c == '~';
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::optional<Dsn> ParseDsn(std::string_view text) {
  Dsn dsn;
  dsn.text = std::string(text);

  // libcurl splits the URL, and mends some of what it reads: an empty port,
  // query or fragment is dropped, "https:/" gets its second slash, a port or
  // an address is rewritten in its shortest form. Only a DSN that libcurl
  // writes back as it was given (but for the case of letters) is taken, so
  // the rules below judge exactly the given text.
  util::CurlUrl url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, dsn.text.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
    return std::nullopt;
  }
  const auto written = util::UrlPart(url.get(), CURLUPART_URL);
  if (!written || !equalIgnoringCase(*written, text)) return std::nullopt;
  if (util::UrlPart(url.get(), CURLUPART_QUERY) || util::UrlPart(url.get(), CURLUPART_FRAGMENT) ||
      util::UrlPart(url.get(), CURLUPART_ZONEID)) {
    return std::nullopt;
  }

  dsn.scheme = util::UrlPart(url.get(), CURLUPART_SCHEME).value_or("");
  if (dsn.scheme != "http" && dsn.scheme != "https") return std::nullopt;

  dsn.publicKey = util::UrlPart(url.get(), CURLUPART_USER).value_or("");
  if (dsn.publicKey.size() != 32 || !allOf(dsn.publicKey, isHex)) return std::nullopt;
  dsn.secretKey = util::UrlPart(url.get(), CURLUPART_PASSWORD).value_or("");
  if (!dsn.secretKey.empty() && !allOf(dsn.secretKey, isHex)) return std::nullopt;

  // A bracketed IPv6 address has been checked by libcurl already.
  dsn.host = util::UrlPart(url.get(), CURLUPART_HOST).value_or("");
  if (!dsn.host.starts_with('[') && !allOf(dsn.host, isHostChar)) return std::nullopt;
  // libcurl refuses a port over 65535 but takes 0.
  dsn.port = util::UrlPart(url.get(), CURLUPART_PORT).value_or("");
  if (dsn.port == "0") return std::nullopt;

  // The path is "/" [prefix "/"] project.
  const std::string path = util::UrlPart(url.get(), CURLUPART_PATH).value_or("");
  if (!std::all_of(path.begin(), path.end(), isPathChar)) return std::nullopt;
  const auto lastSlash = path.rfind('/');
  if (lastSlash == std::string::npos) return std::nullopt;
  std::string_view project = std::string_view(path).substr(lastSlash + 1);
  if (!allOf(project, isDigit)) return std::nullopt;
  std::string_view prefix = std::string_view(path).substr(0, lastSlash);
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
  std::string header = "Sentry sentry_version=7, sentry_client=" + std::string(client) + ", sentry_key=" + publicKey;
  if (!secretKey.empty()) header += ", sentry_secret=" + secretKey;
  return header;
}

}  // namespace rvxsentry
