#pragma once

#include <cstdint>
#include <string>

namespace common {

// One URL's average answer time over its successful probes, in microseconds.
struct DurationReport {
  std::string URL;               // "url"
  std::int64_t AverageTime = 0;  // "average_time"
};

}  // namespace common
