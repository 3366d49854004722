#pragma once

// Where a long-running program's errors go: to error tracking, and as one
// line "ERROR: ..." in its log. The program makes one and hands it to the
// parts that meet errors, so that none of them reaches for a process-wide
// client or for standard output; tests hand in one that keeps what was said.

#include "util/error.hpp"

#include <string>
#include <string_view>

namespace util {

class ErrorReporter {
 public:
  ErrorReporter() = default;
  ErrorReporter(const ErrorReporter&) = delete;
  ErrorReporter& operator=(const ErrorReporter&) = delete;
  virtual ~ErrorReporter() = default;

  // Sends `err` to error tracking alone: a fault the log need not show.
  // Returns at once; safe from any thread.
  virtual void Capture(const Error& err) = 0;
  // Writes `line` and a line break to the log as one message, flushed at
  // once, so that lines of several threads never interleave and the last
  // one is kept when the process dies next.
  virtual void Say(std::string_view line) = 0;

  // `err` to error tracking and "ERROR: <line>" to the log.
  void ReportAs(const Error& err, std::string_view line) {
    Capture(err);
    Say(std::string("ERROR: ").append(line));
  }
  // "ERROR: <err's message>".
  void Report(const Error& err) { ReportAs(err, err.Message()); }
  // "ERROR: <heading> - <err's message>".
  void Report(const Error& err, std::string_view heading) {
    ReportAs(err, std::string(heading).append(" - ").append(err.Message()));
  }
};

}  // namespace util
