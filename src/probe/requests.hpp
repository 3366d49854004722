#pragma once

// One probe: an HTTP GET of a site URL, folded into a Result. The package's
// own; everything outside it probes through a Prober.

#include "probe/prober.hpp"
#include "util/error.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace probe {

// Prober::Check with `parts`, without waiting for a slot of their budget.
util::Expected<Probe> makeRequest(const ProberParts& parts, const std::string& url, std::chrono::nanoseconds timeout);

}  // namespace probe
