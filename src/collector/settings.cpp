/*
 * Turns the JSON text of the collector's settings file into a Settings value. ParseSettings parses
 * the document, then member dispatches each top-level key to a checker: text, number with bounds,
 * networks, zone, or the nested listen, clickhouse and servers readers. Each checker writes
 * straight into the one Settings being built, and the first failure returns an error naming the
 * key. Checks that span keys run only after every member has been read, so they see the final
 * values. LoadSettings adds the file read and prefixes errors with the path.
 */
#include "collector/settings.hpp"

#include "clickhouse/escape.hpp"
#include "collector/day.hpp"
#include "util/file.hpp"
#include "util/jsonparse.hpp"
#include "vars/vars.hpp"

#include <fmt/format.h>

#include <charconv>

namespace collector {
namespace {

using util::json::Type;
using util::json::Value;

// Produces errors shaped as the quoted key followed by the reason, e.g. "threads" is not a whole
// number from 1 to 256.
std::unexpected<util::Error> bad(std::string_view key, std::string_view why) {
  return util::Unexpected(util::Error::New(fmt::format("\"{}\" {}", key, why)));
}

util::Expected<std::string> text(const Value& v, std::string_view key) {
  if (v.type != Type::String) return bad(key, "is not a string");
  return v.text;
}

util::Expected<std::int64_t> number(const Value& v, std::string_view key, std::int64_t least, std::int64_t most) {
  // A non-number, and a number for which Int yields nothing, both fail with the same range
  // message.
  const auto n = v.type == Type::Number ? v.Int() : std::nullopt;
  if (!n || *n < least || *n > most) return bad(key, fmt::format("is not a whole number from {} to {}", least, most));
  return *n;
}

util::Expected<std::vector<Network>> networks(const Value& v, std::string_view key) {
  if (v.type != Type::Array) return bad(key, "is not a list");
  std::vector<Network> out;
  for (const auto& item : v.items) {
    const auto net = item.type == Type::String ? ParseNetwork(item.text) : std::nullopt;
    if (!net) return bad(key, "holds something that is not an address or ADDRESS/BITS");
    out.push_back(*net);
  }
  return out;
}

util::Expected<void> listen(const Value& v, Settings& s) {
  RVX_TRY_ASSIGN(const std::string where, text(v, "listen"));
  // Splits at the last colon, so "[::1]:8443" gives host "[::1]" and digits "8443", and "::1:8443"
  // gives host "::1".
  const auto colon = where.rfind(':');
  if (colon == std::string::npos) return bad("listen", "is not ADDRESS:PORT");
  std::string host = where.substr(0, colon);
  // Bracket-stripping is what lets the server tell IPv6 from IPv4 by the presence of a colon.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  const auto digits = std::string_view(where).substr(colon + 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (!ParseAddress(host) || ec != std::errc() || end != digits.data() + digits.size() || port < 0 || port > 65535) {
    return bad("listen", "is not ADDRESS:PORT");
  }
  s.listenAddress = host;
  s.listenPort = port;
  return {};
}

util::Expected<void> clickhouseEndpoint(const Value& v, Settings& s) {
  if (v.type != Type::Object) return bad("clickhouse", "is not an object");
  // Keys left out keep the defaults from Settings. A repeated key overwrites its earlier value.
  for (const auto& m : v.members) {
    if (m.key == "url") {
      RVX_TRY_ASSIGN(s.clickhouse.url, text(m.value, "clickhouse.url"));
    } else if (m.key == "user") {
      RVX_TRY_ASSIGN(s.clickhouse.user, text(m.value, "clickhouse.user"));
    } else if (m.key == "password") {
      RVX_TRY_ASSIGN(s.clickhouse.password, text(m.value, "clickhouse.password"));
    } else if (m.key == "timeout_seconds") {
      RVX_TRY_ASSIGN(const auto secs, number(m.value, "clickhouse.timeout_seconds", 1, 3600));
      s.clickhouse.timeout = std::chrono::seconds(secs);
    } else {
      return bad("clickhouse." + m.key, "is not a setting");
    }
  }
  return {};
}

util::Expected<std::string> zone(const Value& v, std::string_view key) {
  RVX_TRY_ASSIGN(std::string z, text(v, key));
  // An empty zone is kept as is and is not looked up.
  if (!z.empty() && !IsKnownTimeZone(z)) return bad(key, "is not a known time zone");
  return z;
}

util::Expected<void> registry(const Value& v, Settings& s) {
  if (v.type != Type::Array) return bad("servers", "is not a list");
  // Each object becomes one RegisteredServer appended in file order. A second "servers" key
  // appends to the servers already read rather than replacing them.
  for (const auto& item : v.items) {
    if (item.type != Type::Object) return bad("servers", "holds something that is not an object");
    RegisteredServer server;
    for (const auto& m : item.members) {
      if (m.key == "id") {
        RVX_TRY_ASSIGN(server.id, text(m.value, "servers.id"));
      } else if (m.key == "time_zone") {
        RVX_TRY_ASSIGN(server.timeZone, zone(m.value, "servers.time_zone"));
      } else if (m.key == "addresses") {
        RVX_TRY_ASSIGN(server.addresses, networks(m.value, "servers.addresses"));
      } else {
        return bad("servers." + m.key, "is not a setting");
      }
    }
    // Checked after all members, so an id given as "" is refused like a missing one.
    if (server.id.empty()) return bad("servers", "holds a server without \"id\"");
    s.servers.push_back(std::move(server));
  }
  return {};
}

util::Expected<void> member(const util::json::Member& m, Settings& s) {
  const Value& v = m.value;
  const std::string& k = m.key;
  // These three readers write several fields themselves, so they return directly instead of
  // falling through to the common success return.
  if (k == "listen") return listen(v, s);
  if (k == "clickhouse") return clickhouseEndpoint(v, s);
  if (k == "servers") return registry(v, s);
  if (k == "tls_certificate") {
    RVX_TRY_ASSIGN(s.tlsCertificate, text(v, k));
  } else if (k == "tls_key") {
    RVX_TRY_ASSIGN(s.tlsKey, text(v, k));
  } else if (k == "client_ca") {
    RVX_TRY_ASSIGN(s.clientCa, text(v, k));
  } else if (k == "database") {
    RVX_TRY_ASSIGN(s.database, text(v, k));
  } else if (k == "spool") {
    RVX_TRY_ASSIGN(s.spool, text(v, k));
  } else if (k == "allow") {
    RVX_TRY_ASSIGN(s.allow, networks(v, k));
  } else if (k == "time_zone") {
    RVX_TRY_ASSIGN(s.timeZone, zone(v, k));
  } else if (k == "retention_days") {
    // The lower bound of 31 days keeps retention at a month or more.
    RVX_TRY_ASSIGN(const auto n, number(v, k, 31, 100000));
    s.retentionDays = static_cast<int>(n);
  } else if (k == "pin_first_seen") {
    if (v.type != Type::Bool) return bad(k, "is not true or false");
    s.pinFirstSeen = v.boolean;
  } else if (k == "max_upload_bytes") {
    // The range runs from 1024 bytes to 64 MiB, i.e. 67108864.
    RVX_TRY_ASSIGN(const auto n, number(v, k, 1024, std::int64_t{64} << 20));
    s.limits.maxBytes = static_cast<std::size_t>(n);
  } else if (k == "spool_max_bytes") {
    // The range runs from 1 MiB to 2^50 bytes.
    RVX_TRY_ASSIGN(const auto n, number(v, k, std::int64_t{1} << 20, std::int64_t{1} << 50));
    s.spoolMaxBytes = static_cast<std::size_t>(n);
  } else if (k == "batch_rows") {
    RVX_TRY_ASSIGN(const auto n, number(v, k, 1, 1000000));
    s.batchRows = static_cast<std::size_t>(n);
  } else if (k == "batch_milliseconds") {
    RVX_TRY_ASSIGN(const auto n, number(v, k, 10, 600000));
    s.batchInterval = std::chrono::milliseconds(n);
  } else if (k == "threads") {
    RVX_TRY_ASSIGN(const auto n, number(v, k, 1, 256));
    s.threads = static_cast<int>(n);
  } else {
    return bad(k, "is not a setting");
  }
  return {};
}

}  // namespace

const std::string& DefaultSettingsPath() {
  // Built once on first call, and the same string reference is returned thereafter.
  static const std::string path = vars::ConfigDir + "collector.json";
  return path;
}

const std::string& DefaultSpoolDir() {
  static const std::string path = std::string(vars::kRootPrefix) + "/var/spool/rvx_collector";
  return path;
}

util::Expected<Settings> ParseSettings(std::string_view text) {
  auto parsed = util::json::Parse(text);
  if (!parsed) return util::Unexpected(util::Error::Wrap(std::move(parsed).error(), "settings are not JSON"));
  if (parsed->type != Type::Object) return util::Unexpected(util::Error::New("settings are not a JSON object"));
  Settings s;
  // Members are applied in document order, and the first failing one stops the parse.
  for (const auto& m : parsed->members) RVX_TRY(member(m, s));
  // Both TLS files must be set together or left out together. Exactly one of them is an error.
  if (s.tlsCertificate.empty() != s.tlsKey.empty()) return bad("tls_certificate", "and \"tls_key\" go together");
  if (!s.clientCa.empty() && s.tlsCertificate.empty())
    return bad("client_ca", "needs \"tls_certificate\" and \"tls_key\"");
  // The check also covers the default "rvx" when the key is absent, since it runs on the final
  // value.
  if (!clickhouse::IsPlainIdentifier(s.database)) return bad("database", "is not a plain name (letters, digits, _)");
  // The default directory is filled in only after parsing, so a "spool" given as "" also falls
  // back to it.
  if (s.spool.empty()) s.spool = DefaultSpoolDir();
  return s;
}

util::Expected<Settings> LoadSettings(const std::string& path) {
  RVX_TRY_ASSIGN(const std::string content, util::ReadWholeFile(path));
  auto settings = ParseSettings(content);
  // The parse error is wrapped with the path, so a message names both the file and the key.
  if (!settings) return util::Unexpected(util::Error::Wrap(std::move(settings).error(), path));
  return settings;
}

}  // namespace collector
