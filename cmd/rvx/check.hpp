#pragma once

// `rvx check URL...`: probes URLs now with the daemon's own engine and
// rules, and says for each what it found: outcome, cause, phases, certificate.

#include "probe/prober.hpp"
#include "util/error.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace insightcli {

struct CheckOptions {
  std::chrono::nanoseconds timeout{0};  // one probe's whole exchange
  bool json = false;                    // one JSON array instead of text
  bool colour = false;                  // ANSI colours on the outcome line
};

// The text block of one probe, ending in "\n"; `now` (seconds since the
// epoch) counts the days left on its certificate.
std::string CheckText(const probe::Probe& probe, std::int64_t now, bool colour);

// The compact JSON object of one probe.
std::string CheckJson(const probe::Probe& probe, std::int64_t now);

// The exit statuses of `rvx check`: every URL succeeded (code 200, body
// read); a site failed; no site failed but a probe could not run for a fault
// of this host (its resolver, descriptors, memory, the HTTP client). 2 stays
// the status of rejected arguments.
inline constexpr int kCheckSucceeded = 0;
inline constexpr int kCheckSiteFailed = 1;
inline constexpr int kCheckHostFault = 3;

// What became of one URL: its probe, or the fault of this host that kept
// the probe from running.
struct Checked {
  std::string url;
  util::Expected<probe::Probe> probe;
};

// Probes `url` with `timeout`; never stops at a fault of this host.
Checked CheckOne(const std::string& url, std::chrono::nanoseconds timeout);

// The text block and the JSON object of a URL whose probe could not run.
std::string HostFaultText(const std::string& url, const util::Error& fault);
std::string HostFaultJson(const std::string& url, const util::Error& fault);

// Probes each of `urls` in turn, every one of them whatever came before, and
// writes what it found to `out` as it goes (CheckWriter). Returns the exit
// status above.
int Check(const std::vector<std::string>& urls, const CheckOptions& options, std::FILE* out);

}  // namespace insightcli
