#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace common {

// One kind of error answer: the status code and status text of a failed probe.
struct HTTPError {
  std::int64_t Code = 0;    // "code"
  std::string Description;  // "description"
};

// One URL's failures: how many, and each kind it returned, each once.
struct ErrorReport {
  std::string URL;                   // "url"
  std::int64_t CountErrors = 0;      // "count_errors"
  std::vector<HTTPError> HTTPErrors; // written as the codes joined with "," under "code"
};

}  // namespace common
