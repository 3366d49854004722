#pragma once

#include "util/error.hpp"
#include "util/jsonparse.hpp"
#include "util/jsonwrite.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// One kind of error answer: the status code and status text of a failed probe.
struct HTTPError {
  std::int64_t Code = 0;    // "code"
  std::string Description;  // "description"
};

// One URL's failures: how many, and each kind it returned, each once.
struct ErrorReport {
  std::string URL;                    // "url"
  std::int64_t CountErrors = 0;       // "count_errors"
  std::vector<HTTPError> HTTPErrors;  // written as the codes joined with "," under "code"
};

// True when the URL failed at least once (CountErrors > 0); the list of errors is not tested.
bool IsValid(const ErrorReport& report);

// Writes `report` as {"url":...,"count_errors":N,"code":"500,404"}: the codes
// in list order joined with "," (empty text for an empty list); descriptions
// are not written.
void WriteJSON(util::json::Writer& writer, const ErrorReport& report);
// The JSON text of `report` as WriteJSON writes it.
std::string MarshalJSON(const ErrorReport& report);

// Reads one error report from JSON text; keys are looked up exactly, the last
// of repeated keys counting, other keys ignored. Errors: the parse error;
// "count_errors is not float64", "url is not string", "code is not string"
// (a missing key counts as the wrong type); or the conversion error of a code
// that is not a decimal 64-bit integer. CountErrors is the number truncated
// toward zero. On error `report` may be partly changed and must not be used.
util::Expected<void> UnmarshalJSON(std::string_view text, ErrorReport& report);
// The same for an already parsed value.
util::Expected<void> UnmarshalJSON(const util::json::Value& value, ErrorReport& report);

}  // namespace common
