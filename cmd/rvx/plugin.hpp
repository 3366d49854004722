#pragma once

// `rvx check --plugin URL...`: the check as a monitoring plugin, in the
// conventions the usual monitoring systems read from their plugins: the exit
// status is the state (0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN), the first
// line says it with performance data after a "|", further lines tell each
// site.

#include "check.hpp"
#include "presentation.hpp"
#include "util/error.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace insightcli {

enum class PluginState : int { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };

// A bound on the whole probe's time and on the days left on the
// certificate; a part left out is not checked.
struct PluginThresholds {
  std::optional<double> seconds;     // a probe that takes longer is over it
  std::optional<std::int64_t> days;  // a certificate with fewer days left is under it
};

// "SECONDS[,DAYS]", either part may be empty ("2.5", "2.5,30", ",14").
util::Expected<PluginThresholds> ParsePluginThresholds(std::string_view text);

struct PluginOptions {
  std::chrono::nanoseconds timeout{0};
  PluginThresholds warning{std::nullopt, kCertificateWarningDays};
  PluginThresholds critical{std::nullopt, kCertificateCriticalDays};
};

struct PluginReport {
  PluginState state = PluginState::Unknown;
  std::string text;  // the status line and one line per URL, each ending in "\n"
};

// The state and the output of the probes of `checked`; `now` (seconds since
// the epoch) counts the certificates' days left. A failed site is CRITICAL;
// a site over a threshold its state; a URL not probed for a fault of this
// host UNKNOWN. The worst state wins, in the order OK, UNKNOWN, WARNING,
// CRITICAL (a site known to be down outweighs one that could not be probed).
PluginReport PluginOutput(const std::vector<Checked>& checked, const PluginOptions& options, std::int64_t now);

// The output of a plugin run that could not check at all (bad arguments, a
// library without what the probes need): state UNKNOWN.
std::string PluginUnknown(std::string_view problem);

// Probes every URL of `urls`, writes the output to `out` and returns the
// exit status (the state).
int CheckPlugin(const std::vector<std::string>& urls, const PluginOptions& options, std::FILE* out);

}  // namespace insightcli
