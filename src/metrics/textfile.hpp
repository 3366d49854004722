#pragma once

// The metrics as a file for node_exporter's textfile collector: written
// after each probe run into the directory the administrator configured in
// /etc/rvx/metrics.json, replaced atomically, so that the Prometheus that
// already scrapes node_exporter gets them with no port of ours.

#include "util/error.hpp"

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace metrics {

// The file's name in the collector's directory (node_exporter reads *.prom).
inline constexpr const char kTextfileName[] = "rvx.prom";

struct MetricsSettings {
  // The textfile collector's directory, an absolute path.
  std::string textfileDirectory;
};

// The settings in the file at `path` ({"textfile_directory": "/var/lib/
// prometheus/node-exporter"}); nothing when the file is absent or names no
// directory. The error names the file and what is wrong in it.
util::Expected<std::optional<MetricsSettings>> ReadMetricsSettings(const std::string& path);

// Writes what `write` writes into a temporary file in `directory` (a name
// node_exporter does not read), flushes it to disk, makes it readable to
// all (node_exporter runs as a user of its own) and renames it over
// kTextfileName there: the collector sees the old file or the whole new one.
// On a failure the temporary file is removed.
util::Expected<void> WriteTextfile(const std::string& directory,
                                   const std::function<util::Expected<void>(std::FILE*)>& write);

// The daemon's step after a run: when the settings at `settingsPath` name a
// directory, the metrics of the store at `storePath` into it. Nothing to do
// is no error.
util::Expected<void> WriteConfiguredTextfile(const std::string& settingsPath, const std::string& storePath);

}  // namespace metrics
