#pragma once

#include "util/jsonbind.hpp"
#include "util/jsonwrite.hpp"

#include <cstdint>
#include <string>

namespace common {

// One URL's average answer time over its successful probes, in microseconds.
struct DurationReport {
  std::string URL;               // "url"
  std::int64_t AverageTime = 0;  // "average_time"
};

// True when the average time is not negative; the URL is not tested.
bool IsValid(const DurationReport& report);

// Writes `report` as {"url":...,"average_time":...}.
void WriteJSON(util::json::Writer& writer, const DurationReport& report);

// Reads the members of `value` into `report` by the record reading rules;
// mismatches are collected in `reader`.
void ReadJSON(util::json::Reader& reader, const util::json::Value& value, DurationReport& report);

}  // namespace common
