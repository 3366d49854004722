#pragma once

// The request logs the loopback receivers write: one JSON record a line.

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// The records of the log at `path`, up to the first line that is not JSON (a
// line still being written is not complete yet); none when it cannot be read.
std::vector<nlohmann::json> ReadJsonLines(const std::string& path);

// A record's "headers" member, a list of [name, value] pairs, as pairs.
std::vector<std::pair<std::string, std::string>> HeaderPairs(const nlohmann::json& record);

}  // namespace testsupport
