#pragma once

// Text helpers for tests of the CLI's output: envelope timestamps and command
// log records carry the current time, which these take out.

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// `json` with the digits of every "timestamp":"<digits>" replaced by T; the
// values found are appended to `seen` when given.
inline std::string MaskTimestamps(std::string json, std::vector<long long>* seen = nullptr) {
  static constexpr std::string_view kKey = "\"timestamp\":\"";
  for (std::size_t pos = json.find(kKey); pos != std::string::npos; pos = json.find(kKey, pos + 1)) {
    const std::size_t start = pos + kKey.size();
    std::size_t end = start;
    while (end < json.size() && std::isdigit(static_cast<unsigned char>(json[end]))) ++end;
    if (end == start || end >= json.size() || json[end] != '"') continue;
    if (seen != nullptr) seen->push_back(std::stoll(json.substr(start, end - start)));
    json.replace(start, end - start, "T");
  }
  return json;
}

// Whether `line` starts with a command log record's "YYYY/MM/DD HH:MM:SS ".
inline bool HasLogPrefix(std::string_view line) {
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

inline constexpr std::size_t kLogPrefixSize = 20;

// The lines of `text`, without their line ends.
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace testsupport
