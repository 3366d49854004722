#pragma once

// An HTTP answer's head as libcurl hands it over, one line per header
// callback: the status text rule every client shares, and one parser of the
// lines.

#include <string>
#include <string_view>

namespace util {

// The status text of an answer: for HTTP/1.x (`httpVersion` as libcurl's
// CURLINFO_HTTP_VERSION gives it) the code and reason phrase exactly as the
// status line `statusLine` gives them, trailing blanks included, or the code
// alone when the line has no phrase; for protocols without a reason phrase
// (HTTP/2 and later) the standard text of `code`.
std::string StatusText(long httpVersion, std::string_view statusLine, long code);

// One line of a head: a status line, a header field (its name as sent, to be
// compared case-insensitively, and its value without surrounding blanks and
// line end), the blank line that ends a head, or anything else.
struct HeadLine {
  enum class Kind { Status, Field, End, Other };
  Kind kind = Kind::Other;
  std::string_view name;
  std::string_view value;
};

// The head of the last answer of a transfer, read line by line. A status line
// starts a new head, so after a 100 Continue or a redirect it describes the
// answer that came after.
class ResponseHead {
 public:
  // Takes one raw header line (its line end included or not) and tells what
  // it was; a field's name and value point into `line`.
  HeadLine Take(std::string_view line);

  // The last status line without its line end, "" before the first.
  const std::string& StatusLine() const { return statusLine_; }
  // The code of the last status line, 0 before the first or when it has none.
  long Code() const { return code_; }
  // A 1xx answer's head is being read or has been read.
  bool Informational() const { return code_ >= 100 && code_ < 200; }
  // The head of a final (not 1xx) answer has arrived whole.
  bool Complete() const { return complete_; }

 private:
  std::string statusLine_;
  long code_ = 0;
  bool complete_ = false;
};

}  // namespace util
