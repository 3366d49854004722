/*
 * Reads the JSON-lines logs the receivers write, and unpacks a record's header list into pairs.
 */
#include "support/jsonlines.hpp"

#include <fstream>

namespace testsupport {

std::vector<nlohmann::json> ReadJsonLines(const std::string& path) {
  std::vector<nlohmann::json> records;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions disabled, a malformed line yields a discarded value instead of throwing, so
    // the read stops there without failing.
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_discarded()) break;
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<std::pair<std::string, std::string>> HeaderPairs(const nlohmann::json& record) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : record.value("headers", nlohmann::json::array())) {
    headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
  }
  return headers;
}

}  // namespace testsupport
