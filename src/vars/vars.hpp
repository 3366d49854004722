#pragma once

// Where the system's files lie. Every path sits behind the build-time root
// prefix, which is empty in production builds.

#include "vars/buildconfig.hpp"

#include <string>

namespace vars {

// The paths are the package's nouns (vars::ConfigPath), not kName constants.
// NOLINTBEGIN(readability-identifier-naming)
inline const std::string ConfigDir = std::string(kRootPrefix) + "/etc/rvx/";
inline const std::string ConfigPath = ConfigDir + "config.json";
// Where the daemon also writes its metrics after each run (metrics/textfile.hpp).
inline const std::string MetricsConfigPath = ConfigDir + "metrics.json";
// Where alerts go and when (absent: no alerts), and the queue of those not yet delivered.
inline const std::string AlertsPath = ConfigDir + "alerts.json";
// Where the daily upload goes and its TLS files, when not the built-in endpoint.
inline const std::string UploadSettingsPath = ConfigDir + "upload.json";
inline const std::string DataDir = std::string(kRootPrefix) + "/var/hvq/rvx/";
inline const std::string DomainsPath = DataDir + "domains.csv";
inline const std::string AlertQueuePath = DataDir + "rvx-alerts.sqlite";
inline const std::string ShareDir = std::string(kRootPrefix) + "/usr/share/rvxkit/";
inline const std::string GetDomainsScriptPath = ShareDir + "get_domains.py";
inline const std::string CronControlScriptPath = ShareDir + "cron_control.py";
inline const std::string VersionScriptPath = ShareDir + "version.py";
inline const std::string LockPath = std::string(kRootPrefix) + "/var/run/rvx.lock";

// The name resolver's settings and the static host table, read by the probes.
inline const std::string ResolvConfPath = std::string(kRootPrefix) + "/etc/resolv.conf";
inline const std::string HostsPath = std::string(kRootPrefix) + "/etc/hosts";
// Test builds only (those with a root prefix): when this file exists, the
// probes trust the certificate authorities in it instead of the system's.
inline const std::string TestCaPath = std::string(kRootPrefix) + "/etc/rvx-test-ca.pem";

// The host's system registration file, read for the server identifier.
inline const std::string SystemIdPath = std::string(kRootPrefix) + "/etc/sysconfig/rhn/systemid";
// The log of the service-control commands' output.
inline const std::string CommandLogPath = std::string(kRootPrefix) + "/var/log/zq_rvx.log";
// The interpreter that runs the cron script.
inline const std::string CronInterpreterPath = std::string(kRootPrefix) + "/opt/bexo/python37/bin/python3";
// Where the host's own programs (arch, hostname) are taken from: /usr/bin,
// or /bin when only that has one. Never the caller's PATH, which is theirs.
inline const std::string UsrBinDir = std::string(kRootPrefix) + "/usr/bin/";
inline const std::string BinDir = std::string(kRootPrefix) + "/bin/";
// Its presence selects systemctl over service.
inline const std::string SystemctlProbePath = std::string(kRootPrefix) + "/usr/bin/systemctl";
// Where the cron script puts the product's cron entry.
inline const std::string CronDir = std::string(kRootPrefix) + "/etc/cron.d/";
// NOLINTEND(readability-identifier-naming)

}  // namespace vars
