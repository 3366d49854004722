#pragma once

// The collector's settings file (/etc/rvx/collector.json, or --config FILE).

#include "clickhouse/client.hpp"
#include "collector/network.hpp"
#include "collector/upload.hpp"
#include "util/error.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace collector {

// The settings file read when no --config is given, and the spool used when
// the file names none.
const std::string& DefaultSettingsPath();
const std::string& DefaultSpoolDir();

// One server of the registry: its time zone (empty: the collector's own) and
// the networks its uploads may come from (empty: the first address seen is pinned).
struct RegisteredServer {
  std::string id;
  std::string timeZone;
  std::vector<Network> addresses;
};

struct Settings {
  std::string listenAddress = "0.0.0.0";
  int listenPort = 8443;
  std::string tlsCertificate;  // both empty: plain HTTP
  std::string tlsKey;
  // PEM authorities of the fleet's client certificates; set, every upload
  // needs one, and it names the server instead of its address.
  std::string clientCa;
  clickhouse::Endpoint clickhouse{"http://127.0.0.1:8123/", "default", "", std::chrono::seconds(60)};
  std::string database = "rvx";
  std::string spool;
  std::vector<RegisteredServer> servers;
  std::vector<Network> allow;  // empty: every source
  int retentionDays = 400;
  std::string timeZone;  // the collector's own zone for unregistered servers; empty: the system's
  bool pinFirstSeen = true;
  UploadLimits limits;
  std::size_t spoolMaxBytes = std::size_t{1} << 30;
  std::size_t batchRows = 10000;
  std::chrono::milliseconds batchInterval{1000};
  int threads = 4;
};

// The settings in `text`, defaults for every key it leaves out. Unknown keys,
// wrong types, malformed networks, unknown time zones, a database name that
// is not a plain identifier, only one of the two TLS files and client_ca
// without them are errors that name the key.
util::Expected<Settings> ParseSettings(std::string_view text);

// ParseSettings of the file at `path`; the error names the path.
util::Expected<Settings> LoadSettings(const std::string& path);

}  // namespace collector
