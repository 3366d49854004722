/*
 * Parses the header lines libcurl hands to a header callback and derives an answer's status text.
 * ResponseHead::Take strips each line end, keeps each status line with its numeric code, and marks
 * the head complete at a blank line. StatusText reuses the same protocol-skipping helper on the
 * stored line.
 */
#include "util/httphead.hpp"

#include "util/httpstatus.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>

namespace util {

namespace {

std::string_view withoutLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view withoutBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What follows the protocol of a status line: "404 Not Found" of
// "HTTP/1.1  404 Not Found"; the reason phrase keeps its trailing blanks.
std::string_view afterProtocol(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return {};
  std::string_view rest = line.substr(space + 1);
  // find_first_not_of gives npos when the rest is empty or all blanks; the min then empties the
  // view instead of overrunning it.
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  return rest;
}

}  // namespace

std::string StatusText(long httpVersion, std::string_view statusLine, long code) {
  if (httpVersion == CURL_HTTP_VERSION_2_0 || httpVersion == CURL_HTTP_VERSION_3) return StandardStatusText(code);
  const std::string_view rest = afterProtocol(withoutLineEnd(statusLine));
  return rest.empty() ? std::to_string(code) : std::string(rest);
}

HeadLine ResponseHead::Take(std::string_view line) {
  line = withoutLineEnd(line);
  if (line.starts_with("HTTP/")) {
    statusLine_.assign(line);
    const std::string_view rest = afterProtocol(line);
    // Reset first, because from_chars leaves code_ untouched when the text after the protocol does
    // not start with digits; such a line reads as code 0.
    code_ = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), code_);
    complete_ = false;
    return {HeadLine::Kind::Status, {}, {}};
  }
  if (line.empty()) {
    // A blank line after a 1xx head, or before any status line, leaves complete_ false. So "100
    // Continue" then "200 OK" completes only at the second blank line.
    if (!statusLine_.empty() && !Informational()) complete_ = true;
    return {HeadLine::Kind::End, {}, {}};
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  return {HeadLine::Kind::Field, line.substr(0, colon), withoutBlanks(line.substr(colon + 1))};
}

}  // namespace util
