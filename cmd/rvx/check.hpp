#pragma once

// `rvx check URL...`: probes URLs now with the daemon's own engine and
// rules, and says for each what it found: outcome, cause, phases, certificate.

#include "rvx/requests.hpp"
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
std::string CheckText(const rvx::Probe& probe, std::int64_t now, bool colour);

// The compact JSON object of one probe.
std::string CheckJson(const rvx::Probe& probe, std::int64_t now);

// Probes each of `urls` in turn and writes what it found to `out` as it goes.
// True when every URL succeeded (code 200, body read). The error is a fault
// of this host: a probe could not run at all.
util::Expected<bool> Check(const std::vector<std::string>& urls, const CheckOptions& options, std::FILE* out);

}  // namespace insightcli
