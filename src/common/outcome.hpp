#pragma once

// One outcome of a probe run as it travels from the probe to the day's store:
// the result, and what the probe learned besides it. A URL that was not
// probed (undone) has a result and no detail.

#include "common/probedetail.hpp"
#include "common/result.hpp"

#include <optional>
#include <string>
#include <utility>

namespace common {

struct Outcome {
  Result result;
  // Where the time went, why it failed, its certificate and when it ended;
  // none for an undone outcome. The store keeps nothing of a missing detail
  // in the insight tables, and takes the outcome as ending when recorded.
  std::optional<ProbeDetail> detail{};
};

// The outcome of `url` when it was not probed: neither done nor failed.
inline Outcome UndoneOutcome(std::string url) {
  Outcome o;
  o.result.URL = std::move(url);
  return o;
}

}  // namespace common
